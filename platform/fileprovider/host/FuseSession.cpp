// Owns one libfuse session from creation to destruction and pumps its requests through Qt. The
// constructor creates the session, mount() attaches it and starts a socket notifier, and each
// activation runs readRequests(), which hands requests to the operations table. The mounted_ flag
// ties these together: unmount() clears it, which also stops a read loop in progress.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/host/FuseSession.h"

#include "base/Error.h"

#include <QFile>
#include <QSocketNotifier>

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdlib>

namespace kestrune::fp::host {

struct FuseSession::Buffer {
    fuse_buf buf{};
    // The request memory libfuse allocated. A request spliced into a pipe comes back as a descriptor buffer
    // without it, so it is kept here and handed back before each read.
    void* mem = nullptr;
    ~Buffer() { std::free(mem); }
};

FuseSession::FuseSession(const fuse_lowlevel_ops& ops, void* userdata, QObject* parent)
    : QObject(parent), buffer_(std::make_unique<Buffer>()) {
    const char* argv[] = {"kestrune-fileprovider", "-o",
                          "default_permissions,fsname=kestrune,subtype=kestrune"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session_ = fuse_session_new(&args, &ops, sizeof(ops), userdata);
    if (!session_) {
        throw Error(ErrorDomain::kPosix, EIO, QStringLiteral("FUSE-Sitzung nicht anzulegen"));
    }
}

// Unmounting comes first because it still uses session_, which is destroyed right after.
FuseSession::~FuseSession() {
    unmount();
    if (session_) {
        fuse_session_destroy(session_);
    }
}

void FuseSession::mount(const QString& mountPoint) {
    const QByteArray path = QFile::encodeName(mountPoint);
    if (fuse_session_mount(session_, path.constData()) != 0) {
        throw Error(ErrorDomain::kPosix, EIO,
                    QStringLiteral("Einhängen in %1 fehlgeschlagen").arg(mountPoint));
    }
    mounted_ = true;
    const int fd = fuse_session_fd(session_);
    // Non-blocking, so the read after the last queued request returns -EAGAIN instead of stalling
    // the event loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &FuseSession::readRequests);
}

void FuseSession::unmount() {
    if (!mounted_) {
        return;
    }
    // Cleared before the teardown, so a nested or later call returns at once.
    mounted_ = false;
    if (notifier_) {
        notifier_->setEnabled(false);
        // Deleted later because unmount() can run inside this notifier's own activated signal, by
        // way of readRequests().
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    fuse_session_exit(session_);
    fuse_session_unmount(session_);
}

void FuseSession::readRequests() {
    // Several requests may be queued; read until the descriptor has none left, so one wake-up serves them.
    for (int i = 0; i < 64 && mounted_; ++i) {
        buffer_->buf = fuse_buf{};
        buffer_->buf.mem = buffer_->mem;
        const int res = fuse_session_receive_buf(session_, &buffer_->buf);
        if (buffer_->buf.mem && buffer_->buf.mem != buffer_->mem) {
            buffer_->mem = buffer_->buf.mem;
        }
        if (res == -EINTR || res == -EAGAIN) {
            return;
        }
        // Zero or any other error ends the session; ended() is emitted only after unmounting, so
        // receivers see isMounted() as false.
        if (res <= 0 || fuse_session_exited(session_)) {
            unmount();
            emit ended();
            return;
        }
        fuse_session_process_buf(session_, &buffer_->buf);
    }
}

}  // namespace kestrune::fp::host
