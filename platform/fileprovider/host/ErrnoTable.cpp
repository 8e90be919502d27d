#include "platform/fileprovider/host/ErrnoTable.h"

#include "KestruneFileProvider/ErrorMapping.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"
#include "access/APIError.h"

#include <cerrno>

namespace kestrune::fp::host {
namespace {

// The extension reports a file held open elsewhere as cannotSynchronize, like other refusals; the server
// answer behind it is still recoverable from the error.
bool isLockedFile(const Error& error) {
    return underlyingApiError(error) == APIError::locked;
}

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
            return isLockedFile(error) ? EBUSY : EIO;
        case kExcludedFromSync:
            return EPERM;
        default:
            return EIO;
    }
}

// Errors that did not go through the extension's own table (they should not reach the host, but a file
// operation must still end with a sensible errno).
int forApi(const Error& error) {
    switch (apiErrorOf(error).value_or(APIError::invalidResponse)) {
        case APIError::badServer:
        case APIError::unauthorized:
        case APIError::forbidden:
            return EACCES;
        case APIError::notFound:
            return ENOENT;
        case APIError::locked:
            return EBUSY;
        case APIError::conflict:
            return EIO;
        case APIError::server:
            return apiStatusOf(error) >= 500 ? EHOSTUNREACH : EIO;
        case APIError::invalidResponse:
            return EIO;
    }
    return EIO;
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
    if (error.inDomain(ErrorDomain::kApi)) {
        return forApi(error);
    }
    if (error.inDomain(ErrorDomain::kNetwork)) {
        return EHOSTUNREACH;
    }
    return EIO;
}

}  // namespace kestrune::fp::host
