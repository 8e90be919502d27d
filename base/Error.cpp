/*
 * Turns error sources into the project's one error shape: an errno value, a decoding code or a
 * caught exception each becomes an Error, and a domain becomes its spelled name. Nothing here
 * keeps state.
 */
#include "Error.h"

#include <cstring>

namespace kestrune {

QString domainName(ErrorDomain domain) {
    switch (domain) {
        case ErrorDomain::kApi:
            return QStringLiteral("KestruneAPI");
        case ErrorDomain::kNetwork:
            return QStringLiteral("Network");
        case ErrorDomain::kDecoding:
            return QStringLiteral("Decoding");
        case ErrorDomain::kPosix:
            return QStringLiteral("Posix");
        case ErrorDomain::kOSStatus:
            return QStringLiteral("OSStatus");
        case ErrorDomain::kMetadataStore:
            return QStringLiteral("MetadataStore");
        case ErrorDomain::kJournal:
            return QStringLiteral("de.halvorn-it.Kestrune.Journal");
        case ErrorDomain::kFileProvider:
            return QStringLiteral("NSFileProviderErrorDomain");
        case ErrorDomain::kCocoa:
            return QStringLiteral("NSCocoaErrorDomain");
        case ErrorDomain::kLogin:
            return QStringLiteral("LoginError");
        case ErrorDomain::kUpdate:
            return QStringLiteral("UpdateError");
        case ErrorDomain::kProcess:
            return QStringLiteral("Process");
        case ErrorDomain::kHelper:
            return QStringLiteral("Helper");
        case ErrorDomain::kInternal:
            return QStringLiteral("Internal");
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // about an enumerator that has no case.
    return QStringLiteral("Internal");
}

Error Error::fromErrno(int err, const QString& context) {
    // strerror answers in the locale's encoding and may reuse its buffer, so the text is decoded
    // and copied at once.
    QString text = QString::fromLocal8Bit(std::strerror(err));
    if (!context.isEmpty()) {
        // For example, ENOENT with context "/tmp/a" gives "/tmp/a: No such file or directory" in
        // an English locale.
        text = context + QStringLiteral(": ") + text;
    }
    return Error(ErrorDomain::kPosix, err, text);
}

Error decodingError(DecodingCode code) {
    return Error(
        ErrorDomain::kDecoding, code,
        code == DecodingCode::kValueMissing
            ? QStringLiteral("Die Daten konnten nicht gelesen werden, da sie fehlen.")
            : QStringLiteral(
                  "Die Daten konnten nicht gelesen werden, da sie nicht das richtige Format haben."));
}

// The pointer must not be null: rethrowing a null one is undefined behaviour.
Error currentExceptionAsError(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const Error& error) {
        // Error derives from std::exception, so this handler must stay first; otherwise domain,
        // code, cause and reason would collapse into Internal/kException.
        return error;
    } catch (const std::exception& other) {
        return Error(ErrorDomain::kInternal, InternalCode::kException, QString::fromUtf8(other.what()));
    } catch (...) {
        return Error(ErrorDomain::kInternal, InternalCode::kUnknown, QStringLiteral("Unbekannter Fehler."));
    }
}

}  // namespace kestrune
