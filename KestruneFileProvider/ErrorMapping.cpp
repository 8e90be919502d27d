/*
 * Translates failures into the error domains the file-provider service knows and builds the errors
 * the extension raises itself. mapError lets errors of the final domains through and sends the
 * rest to mapToFileProvider, then attaches the origin as the cause. underlyingApiError later reads
 * that cause to recover the API case, so the two must agree on what the cause holds.
 */
#include "KestruneFileProvider/ErrorMapping.h"

#include "platform/fileprovider/protocol/FileProviderTypes.h"

namespace kestrune {

namespace {

Error fileProviderDomain(int code, const QString& description) {
    return Error(ErrorDomain::kFileProvider, code, description);
}

Error mapToFileProvider(const Error& error) {
    if (error.inDomain(ErrorDomain::kNetwork)) {
        return fileProviderDomain(fp::kServerUnreachable, error.description());
    }
    if (const auto api = apiErrorOf(error)) {
        switch (*api) {
            case APIError::badServer:
            case APIError::unauthorized:
                return fileProviderDomain(fp::kNotAuthenticated, error.description());
            case APIError::forbidden:
                return Error(ErrorDomain::kCocoa, fp::kFileWriteNoPermission, error.description());
            case APIError::notFound:
                return fileProviderDomain(fp::kNoSuchItem, error.description());
            case APIError::server:
                // A status of 503 counts as an unreachable server, while 418 leaves the switch and
                // ends as kCannotSynchronize.
                if (apiStatusOf(error) >= 500) {
                    return fileProviderDomain(fp::kServerUnreachable, error.description());
                }
                break;
            case APIError::locked:
                // Refused like other changes; the reason lets the drive say "busy" without knowing the
                // server.
                return fileProviderDomain(fp::kCannotSynchronize, error.description())
                    .withReason(ErrorReason::kLocked);
            // Spelled out instead of using a default, so a compiler that warns about unhandled
            // enum values points here when APIError grows.
            case APIError::conflict:
            case APIError::invalidResponse:
                break;
        }
    }
    return fileProviderDomain(fp::kCannotSynchronize, error.description());
}

}  // namespace

Error mapError(const Error& error) {
    // These errors are already in their final form. Mapping an error twice therefore changes
    // nothing, and the cause set the first time survives.
    if (error.inDomain(ErrorDomain::kFileProvider) || error.inDomain(ErrorDomain::kCocoa) ||
        error.inDomain(ErrorDomain::kPosix)) {
        return error;
    }
    return mapToFileProvider(error).causedBy(error.origin());
}

std::optional<APIError> underlyingApiError(const Error& error) {
    const ErrorCause origin = error.origin();
    // Domain and code are enough to find the API case, so the probe error carries no text.
    return apiErrorOf(Error(origin.domain, origin.code, QString()));
}

Error fileProviderError(int code) {
    switch (code) {
        case fp::kNotAuthenticated:
            return fileProviderDomain(code, QStringLiteral("Anmeldung erforderlich."));
        case fp::kServerUnreachable:
            return fileProviderDomain(code, QStringLiteral("Server nicht erreichbar."));
        case fp::kNoSuchItem:
            return fileProviderDomain(code, QStringLiteral("Das Objekt existiert nicht."));
        case fp::kExcludedFromSync:
            return fileProviderDomain(code, QStringLiteral("Dieses Objekt wird nicht synchronisiert."));
        // Other codes, kCannotSynchronize among them, keep their number and get the general text.
        default:
            return fileProviderDomain(code, QStringLiteral("Synchronisierung nicht möglich."));
    }
}

Error cocoaError(int code) {
    // Only kFeatureUnsupported has a text of its own; any other code reads as a missing write
    // permission.
    const QString text = code == fp::kFeatureUnsupported
                             ? QStringLiteral("Diese Funktion wird nicht unterstützt.")
                             : QStringLiteral("Keine Schreibberechtigung.");
    return Error(ErrorDomain::kCocoa, code, text);
}

}  // namespace kestrune
