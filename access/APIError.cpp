/*
 * Packs an API error and its HTTP status into the one integer code of an Error, and takes them
 * apart again. Writing and reading rely on the same factor and on the numeric order of the enum,
 * so changing either alters what a code means.
 */
#include "access/APIError.h"

namespace kestrune {

namespace {
constexpr qint64 kCaseFactor = 1000;
}  // namespace

Error makeError(APIError error, int status) {
    QString text;
    switch (error) {
        case APIError::server:
            text = QStringLiteral("Serverfehler (%1).").arg(status);
            break;
        case APIError::badServer:
            text = QStringLiteral("Ungültige Serveradresse.");
            break;
        case APIError::unauthorized:
            text = QStringLiteral("Benutzername oder Passwort ist falsch.");
            break;
        case APIError::forbidden:
            text = QStringLiteral("Keine Berechtigung.");
            break;
        case APIError::notFound:
            text = QStringLiteral("Nicht gefunden.");
            break;
        case APIError::locked:
            text = QStringLiteral("Die Datei ist gerade von jemand anderem geöffnet.");
            break;
        case APIError::conflict:
            text = QStringLiteral("Konflikt auf dem Server.");
            break;
        case APIError::invalidResponse:
            text = QStringLiteral("Unerwartete Antwort vom Server.");
            break;
    }
    // `server` is case 0, so status 503 gives code 503; `notFound` is case 4 and gives 4000.
    const qint64 payload = error == APIError::server ? status : 0;
    return Error(ErrorDomain::kApi, qint64(error) * kCaseFactor + payload, text);
}

std::optional<APIError> apiErrorOf(const Error& error) {
    // Division truncates towards zero, so without the sign test a code of -5 would become index 0
    // and read as `server`.
    if (!error.inDomain(ErrorDomain::kApi) || error.code() < 0) {
        return std::nullopt;
    }
    const qint64 index = error.code() / kCaseFactor;
    // The bound is the last enumerator; a case added behind it would be read back as nothing.
    if (index > qint64(APIError::invalidResponse)) {
        return std::nullopt;
    }
    return APIError(index);
}

int apiStatusOf(const Error& error) {
    if (apiErrorOf(error) != APIError::server) {
        return 0;
    }
    return int(error.code() % kCaseFactor);
}

}  // namespace kestrune
