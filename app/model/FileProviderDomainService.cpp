/*
 * Lets code written against DomainService and DomainActions work on the file provider manager.
 * Calls about the set of domains go straight to the manager, while managerForDomain wraps the
 * handle it gets for one domain in a HandleActions, which passes further calls on to that handle.
 * Tasks are handed back as they are, so a failure surfaces where the caller awaits them.
 */
#include "DomainService.h"

#include "platform/fileprovider/manager/FileProviderManager.h"
#include "platform/fileprovider/protocol/DomainPaths.h"

namespace kestrune {
namespace {

class HandleActions final : public DomainActions {
public:
    explicit HandleActions(fp::DomainHandle handle) : handle_(std::move(handle)) {}
    QCoro::Task<void> signalWorkingSet() override { return handle_.signalWorkingSet(); }
    QCoro::Task<void> signalErrorResolved() override { return handle_.signalErrorResolved(); }
    QCoro::Task<QString> userVisibleRootPath() override { return handle_.userVisibleRootPath(); }
    QCoro::Task<fp::SyncReport> syncState() override { return handle_.syncState(); }
    QCoro::Task<void> configure(fp::DriveSettings settings) override { return handle_.configure(settings); }
    std::unique_ptr<fp::SyncWatch> watchSync() override {
        // Each call makes a new watch on the socket path derived from this domain's identifier;
        // the caller owns it.
        return std::make_unique<fp::SyncWatch>(fp::domainSocketPath(handle_.domain().identifier));
    }

private:
    fp::DomainHandle handle_;
};

class FileProviderDomainService final : public DomainService {
public:
    explicit FileProviderDomainService(fp::FileProviderManager& manager) : manager_(manager) {}

    QCoro::Task<QList<fp::Domain>> domains() override { return manager_.domains(); }
    QCoro::Task<void> addDomain(fp::Domain domain) override { return manager_.addDomain(std::move(domain)); }
    QCoro::Task<void> removeDomain(fp::Domain domain) override {
        return manager_.removeDomain(std::move(domain));
    }
    std::unique_ptr<DomainActions> managerForDomain(const fp::Domain& domain) override {
        auto handle = manager_.managerForDomain(domain);
        // Callers must check for null: without a handle there are no actions, and Session then
        // skips its signals.
        if (!handle) {
            return nullptr;
        }
        return std::make_unique<HandleActions>(std::move(*handle));
    }
    QCoro::Task<void> stopAll() override { return manager_.stopAll(); }

private:
    // Not owned; it must outlive this service.
    fp::FileProviderManager& manager_;
};

}  // namespace

std::unique_ptr<DomainService> makeFileProviderDomainService(fp::FileProviderManager& manager) {
    return std::make_unique<FileProviderDomainService>(manager);
}

}  // namespace kestrune
