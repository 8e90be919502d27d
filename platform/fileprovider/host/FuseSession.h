#pragma once

#include <QObject>
#include <QString>

#include <memory>

struct fuse_session;
struct fuse_lowlevel_ops;
class QSocketNotifier;

namespace kestrune::fp::host {

// Main-thread only. A FUSE session driven by the Qt event loop: the kernel's requests are read when the
// session's descriptor becomes readable and dispatched to the operations table; replies may be sent later
// from the same thread. The mount folder is never touched from this thread.
class FuseSession : public QObject {
    Q_OBJECT
public:
    FuseSession(const fuse_lowlevel_ops& ops, void* userdata, QObject* parent = nullptr);
    ~FuseSession() override;

    // Mounts at `mountPoint`; throws Error on failure.
    void mount(const QString& mountPoint);
    // Unmounts (idempotent). Requests still pending are never answered afterwards.
    void unmount();

    bool isMounted() const { return mounted_; }
    fuse_session* session() const { return session_; }

signals:
    // The kernel ended the session (unmounted from outside).
    void ended();

private:
    void readRequests();

    fuse_session* session_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    bool mounted_ = false;
    struct Buffer;
    std::unique_ptr<Buffer> buffer_;
};

}  // namespace kestrune::fp::host
