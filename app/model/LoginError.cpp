/*
 * Pairs each outcome of the sign-in check with its German text in one login-domain Error.
 */
#include "LoginError.h"

namespace kestrune::LoginError {

QString message(Case c) {
    switch (c) {
        case unreachable:
            return QStringLiteral("Der Server ist nicht erreichbar. Adresse und Internetverbindung prüfen.");
        case notKestrune:
            return QStringLiteral("Unter dieser Adresse antwortet kein Kestrune-Server.");
    }
    // Only a value outside the enum gets here.
    return {};
}

Error make(Case c) {
    return Error(ErrorDomain::kLogin, c, message(c));
}

}  // namespace kestrune::LoginError
