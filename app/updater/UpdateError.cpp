/*
 * Builds the updater's refusals as Error values with a German text for the user. make() takes its
 * text from message(), which has room for one detail; notNewerThan() brings its own because it
 * names two versions. is() asks for the same domain and case number that both of them store.
 */
#include "app/updater/UpdateError.h"

namespace kestrune::UpdateError {

QString message(Case c, const QString& detail) {
    const QString& path = detail;
    switch (c) {
        case notWritable:
            // Joined with "+" instead of arg(), so a "%1" within the path stays as it is.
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
        case notNewer:
            return QStringLiteral("Die angebotene Version %1 ist nicht neuer als die installierte.")
                .arg(detail);
        case expired:
            return QStringLiteral("Die Update-Information ist abgelaufen.");
    }
    // Reached only with a value outside the enum; the text is then null.
    return {};
}

Error make(Case c, const QString& detail) {
    return Error(ErrorDomain::kUpdate, c, message(c, detail));
}

Error notNewerThan(const QString& offered, const QString& running) {
    // The two-argument arg() fills both places in one pass, so a "%2" inside the offered version
    // is not replaced.
    return Error(ErrorDomain::kUpdate, notNewer,
                 QStringLiteral("Die angebotene Version %1 ist nicht neuer als die installierte (%2).")
                     .arg(offered, running));
}

bool is(const Error& error, Case c) {
    return error.is(ErrorDomain::kUpdate, c);
}

}  // namespace kestrune::UpdateError
