#pragma once

#include "platform/fileprovider/protocol/DriveSettings.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"
#include "platform/fileprovider/protocol/SyncReport.h"
#include "platform/fileprovider/protocol/SyncWatch.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>
#include <memory>

namespace kestrune {

namespace fp {
class FileProviderManager;
}

// Main-thread only. The per-domain actions of the file-provider service. Each coroutine copies what it
// needs, so the object may go away while one runs.
class DomainActions {
public:
    virtual ~DomainActions() = default;
    virtual QCoro::Task<void> signalWorkingSet() = 0;
    virtual QCoro::Task<void> signalErrorResolved() = 0;
    virtual QCoro::Task<QString> userVisibleRootPath() = 0;
    // The drive's unsent edits as its process reports them; empty when there are none. Throws Error when
    // the process does not answer.
    virtual QCoro::Task<fp::SyncReport> syncState() { co_return fp::SyncReport(); }
    // A watch on the drive's report of unsent edits, which its process sends whenever it changes; null when
    // the service has no such thing (then the model asks with syncState() on a timer).
    virtual std::unique_ptr<fp::SyncWatch> watchSync() { return nullptr; }
    // Hands the user's settings to the drive's running process. Throws Error when it does not take them.
    virtual QCoro::Task<void> configure(fp::DriveSettings settings) = 0;
};

// Main-thread only. What the model needs of the file-provider service: the application's domains and the
// actions of one of them. Errors are thrown as Error values.
class DomainService {
public:
    virtual ~DomainService() = default;
    // Every domain of the application, in a fixed order.
    virtual QCoro::Task<QList<fp::Domain>> domains() = 0;
    // Registers the domain, or updates it when its identifier exists.
    virtual QCoro::Task<void> addDomain(fp::Domain domain) = 0;
    // Removes the domain together with its local copies.
    virtual QCoro::Task<void> removeDomain(fp::Domain domain) = 0;
    // Null when the domain is not registered; the caller then skips the action.
    virtual std::unique_ptr<DomainActions> managerForDomain(const fp::Domain& domain) = 0;
    // At the application's end: stops the drives (they stay registered) and removes their empty folders.
    virtual QCoro::Task<void> stopAll() { co_return; }
};

// The service backed by the FUSE drive processes that `manager` supervises. The manager must outlive it.
std::unique_ptr<DomainService> makeFileProviderDomainService(fp::FileProviderManager& manager);

}  // namespace kestrune
