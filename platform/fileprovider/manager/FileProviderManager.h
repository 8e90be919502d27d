#pragma once

#include "base/Clock.h"
#include "platform/fileprovider/protocol/DriveSettings.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"
#include "platform/fileprovider/protocol/SyncReport.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrune::fp {

// Any thread, not shared. How a FileProviderManager finds its programs and folders; tests pass their own.
struct FileProviderManagerOptions {
    // The per-domain process. Empty: $KESTRUNE_FILEPROVIDER_EXECUTABLE, else "kestrune-fileprovider" next to
    // the running executable.
    QString providerExecutable;
    // The folder that holds the drive folders. Empty: $HOME.
    QString mountBase;
    // The domain registry. Empty: domainRegistryPath().
    QString registryPath;

    // addDomain waits this long for a started process to report its mount.
    std::chrono::milliseconds startTimeout{15'000};
    // Each step of a stop (stop request, SIGTERM, SIGKILL) waits this long for the process to end.
    std::chrono::milliseconds stopTimeout{5'000};
    // Back-off after a crash: the first restart waits restartDelay, each further one twice as long, up to
    // maxRestartDelay. A run of at least stableRun resets it.
    std::chrono::milliseconds restartDelay{1'000};
    std::chrono::milliseconds maxRestartDelay{60'000};
    std::chrono::milliseconds stableRun{60'000};
    // Null: Clock::system().
    const Clock* clock = nullptr;
    // The user's settings for a drive, asked whenever a drive process starts (they go on its command line).
    // Null: the drive's defaults.
    std::function<DriveSettings()> driveSettings;
};

// Any thread, not shared. The per-domain actions of the file-provider service for one registered domain:
// the two signals to its process, the folder the user sees, the temporary folder. Every coroutine copies
// what it needs, so a handle may go away while its task runs.
class DomainHandle {
public:
    DomainHandle(Domain domain, QString userVisibleRootPath);

    const Domain& domain() const { return domain_; }

    // Asks the domain's process to report the working set's changes. Throws Error when the process is
    // not reachable or refuses.
    QCoro::Task<void> signalWorkingSet() const;
    // Tells the domain's process that its authentication problem is gone. Throws Error as above.
    QCoro::Task<void> signalErrorResolved() const;
    // Hands the user's settings to the domain's running process. Throws Error as above.
    QCoro::Task<void> configure(const DriveSettings& settings) const;
    // The folder under which the user sees the drive (the mount folder). Throws Error when unknown.
    QCoro::Task<QString> userVisibleRootPath() const;
    // The drive's unsent edits: the "sync" of the process's status, or, when the process is not running,
    // what its journal on disk holds. Throws Error when neither can be read, or the process's report is not
    // one (ProcessCode::kDomainRefused).
    QCoro::Task<SyncReport> syncState() const;
    // The domain's temporary folder, created (0700) when missing; on the same file system as the local
    // copies, so that finished files can be renamed into place. Throws Error when it cannot be created.
    QString temporaryDirectory() const;

private:
    Domain domain_;
    QString userVisibleRootPath_;
};

// Main-thread only. The application's side of the file-provider service: the registry of the domains this
// user registered, and one supervised `kestrune-fileprovider` process per domain that mounts the drive in
// the user's home. Mutating operations run one after another; a crashed process is restarted with a
// back-off, an intentionally stopped one is not. Child processes end with the application (SIGTERM).
class FileProviderManager : public QObject {
    Q_OBJECT

public:
    explicit FileProviderManager(FileProviderManagerOptions options = {}, QObject* parent = nullptr);
    ~FileProviderManager() override;

    // All registered domains in registration order (an update keeps a domain's place). Throws Error when
    // the registry cannot be read.
    QCoro::Task<QList<Domain>> domains();
    // Registers the domain, or updates it when the identifier exists, and waits until its process has
    // mounted the drive. Throws Error (invalid identifier, registry, process start, mount time-out).
    QCoro::Task<void> addDomain(Domain domain);
    // Removes the domain with its local copies: stops its process (stop request, SIGTERM, SIGKILL),
    // makes sure nothing stays mounted, removes the empty mount folder and the domain's cache folder.
    // The domain's data folder (metadata database) is kept. Throws Error; the domain then stays registered.
    QCoro::Task<void> removeDomain(Domain domain);
    // The per-domain actions, absent when no domain with that identifier is registered.
    std::optional<DomainHandle> managerForDomain(const Domain& domain) const;
    // At application start: one process per registered domain. Failures are logged.
    void startRegisteredDomains();
    // At application end: stops every drive process (stop request, then signals) and removes the mount
    // folders left empty. The domains stay registered, so the next start mounts them again. Never throws.
    QCoro::Task<void> stopAll();

    // The running process of a domain, 0 when none. For diagnostics and tests.
    qint64 processId(const QString& identifier) const;

signals:
    void domainProcessStarted(const QString& identifier, qint64 pid);
    void domainProcessExited(const QString& identifier, qint64 pid, int waitStatus);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace kestrune::fp
