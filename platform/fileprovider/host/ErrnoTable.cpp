#include "platform/fileprovider/host/ErrnoTable.h"

#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <cerrno>

namespace kestrune::fp::host {
namespace {

int forFileProvider(const Error& error) {
    switch (error.code()) {
        case kNotAuthenticated:
            return EACCES;
        case kFilenameCollision:
            return EEXIST;
        case kInsufficientQuota:
            return ENOSPC;
        case kServerUnreachable:
            return EHOSTUNREACH;
        case kNoSuchItem:
            return ENOENT;
        case kDeletionRejected:
            return EACCES;
        case kDirectoryNotEmpty:
            return ENOTEMPTY;
        case kCannotSynchronize:
            // The extension reports a file held open elsewhere as cannotSynchronize, like other refusals,
            // with the reason beside it.
            return error.reason() == ErrorReason::kLocked ? EBUSY : EIO;
        case kExcludedFromSync:
            return EPERM;
        default:
            return EIO;
    }
}

}  // namespace

int errnoForError(const Error& error) {
    if (error.inDomain(ErrorDomain::kFileProvider)) {
        return forFileProvider(error);
    }
    if (error.inDomain(ErrorDomain::kCocoa)) {
        switch (error.code()) {
            case kFileWriteNoPermission:
                return EACCES;
            case kFeatureUnsupported:
                return ENOTSUP;
            default:
                return EIO;
        }
    }
    if (error.inDomain(ErrorDomain::kPosix)) {
        const qint64 code = error.code();
        return code > 0 && code < 4096 ? int(code) : EIO;
    }
    // Anything else did not come through the extension's table (it maps every error it reports).
    return EIO;
}

}  // namespace kestrune::fp::host
