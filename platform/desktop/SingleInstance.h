#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLocalSocket;

namespace kestrune::desktop {

// Main-thread only. The one Kestrune of this user session. The instance that claims the session holds an
// exclusive lock on "<folder>/app.lock" for its whole life (the kernel drops it when the process ends,
// however it ends) and answers requests on "<folder>/app.sock": one JSON line in, one JSON line out. Peers of
// another user are refused (SO_PEERCRED), the folder is 0700 and ours. A later start finds the lock taken and
// hands its wish to the running instance with `ask` instead of starting a second tray and a second
// supervisor.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Answers one request; runs on the main thread, may suspend, must not throw.
    using Handler = std::function<QCoro::Task<QJsonObject>(QJsonObject request)>;

    static constexpr qsizetype kMaxRequest = 64 * 1024;

    // `folder` defaults to $XDG_RUNTIME_DIR/kestrune (the drives' control sockets live there too).
    explicit SingleInstance(QString folder = defaultFolder(), QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString defaultFolder();

    // Takes the session's lock and starts answering requests with `handler`. False when another process holds
    // the lock. Throws kestrune::Error when the folder or the socket cannot be set up.
    bool claim(Handler handler);
    bool isClaimed() const;

    // Hands `request` to the running instance and waits for its answer, blocking the caller (for use before
    // an event loop runs). Nothing when no instance runs. Throws kestrune::Error (Process) when one runs but
    // cannot be reached, is not ours, or does not answer within `timeout`.
    static std::optional<QJsonObject> ask(const QString& folder, const QJsonObject& request,
                                          std::chrono::milliseconds timeout);

private:
    void accept(QLocalSocket* socket);
    QCoro::Task<void> serve(QLocalSocket* socket);

    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace kestrune::desktop
