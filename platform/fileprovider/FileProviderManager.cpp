/*
 * Gives access to one domain through a handle that holds a copy of the domain and its root path.
 * The two signals become requests on the control socket whose path is derived from the domain's
 * identifier. The asynchronous methods pass what they need by value to free coroutines, so a
 * returned task does not depend on the handle that made it.
 */
#include "FileProviderManager.h"

#include "DomainControlProtocol.h"
#include "DomainPaths.h"
#include "shared/Error.h"

#include <QDir>

namespace kestrune::fp {

DomainHandle::DomainHandle(Domain domain, QString userVisibleRootPath)
    : domain_(std::move(domain)), userVisibleRootPath_(std::move(userVisibleRootPath)) {}

namespace {
// Takes the path by value, so that it lives in the coroutine's frame until the request is done.
QCoro::Task<void> sendSignal(QString socketPath, DomainControlOp op) {
    co_await sendDomainControlRequest(std::move(socketPath), op);
}
// Being a coroutine, it reports an empty path when the task is awaited, not at the call.
QCoro::Task<QString> rootPath(QString path) {
    if (path.isEmpty()) {
        throw Error(QString::fromLatin1(ErrorDomain::kFileProvider), kNoSuchItem,
                    QStringLiteral("Der Ordner des Laufwerks ist unbekannt."));
    }
    co_return path;
}
}  // namespace

QCoro::Task<void> DomainHandle::signalWorkingSet() const {
    return sendSignal(domainSocketPath(domain_.identifier), DomainControlOp::SignalWorkingSet);
}

QCoro::Task<void> DomainHandle::signalErrorResolved() const {
    return sendSignal(domainSocketPath(domain_.identifier), DomainControlOp::SignalErrorResolved);
}

QCoro::Task<QString> DomainHandle::userVisibleRootPath() const {
    return rootPath(userVisibleRootPath_);
}

QString DomainHandle::temporaryDirectory() const {
    const QString path = domainTemporaryDirectory(domain_.identifier);
    // mkpath also succeeds when the folder exists, so repeated calls are fine. It reports no
    // errno, hence the fixed EIO; as this is no coroutine, the error is thrown straight at the
    // caller.
    if (!QDir().mkpath(path)) {
        throw Error(QString::fromLatin1(ErrorDomain::kPosix), EIO,
                    path + QStringLiteral(": nicht anzulegen"));
    }
    return path;
}

struct FileProviderManager::Private {
    FileProviderManagerOptions options;
};

FileProviderManager::FileProviderManager(FileProviderManagerOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()) {
    d->options = std::move(options);
}

FileProviderManager::~FileProviderManager() = default;

QCoro::Task<QList<Domain>> FileProviderManager::domains() {
    co_return QList<Domain>{};
}

QCoro::Task<void> FileProviderManager::addDomain(Domain) {
    co_return;
}

QCoro::Task<void> FileProviderManager::removeDomain(Domain) {
    co_return;
}

std::optional<DomainHandle> FileProviderManager::managerForDomain(const Domain&) const {
    return std::nullopt;
}

void FileProviderManager::startRegisteredDomains() {}

qint64 FileProviderManager::processId(const QString&) const {
    return 0;
}

}  // namespace kestrune::fp
