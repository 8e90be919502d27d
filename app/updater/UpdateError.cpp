#include "app/updater/UpdateError.h"

namespace kestrune::UpdateError {

QString message(Case c, const QString& path) {
    switch (c) {
        case notWritable:
            return QStringLiteral("Keine Schreibrechte für ") + path +
                   QStringLiteral(". Bitte einen Administrator das Update installieren lassen.");
        case badSignature:
            return QStringLiteral("Die Update-Information ist nicht korrekt signiert.");
        case badHost:
            return QStringLiteral("Die Download-Adresse ist nicht erlaubt.");
        case hashMismatch:
            return QStringLiteral("Die heruntergeladene Datei ist beschädigt.");
        case badCodeSignature:
            return QStringLiteral("Das Update ist nicht von Halvorn IT signiert.");
        case unzip:
            return QStringLiteral("Das Update konnte nicht entpackt werden.");
    }
    return {};
}

Error make(Case c, const QString& path) {
    return Error(QString::fromLatin1(ErrorDomain::kUpdate), c, message(c, path));
}

bool is(const Error& error, Case c) {
    return error.is(ErrorDomain::kUpdate, c);
}

}  // namespace kestrune::UpdateError
