/*
 * Puts the connection state and the summary of unsent edits into the German lines shown to the
 * user. Both functions are pure: they keep nothing, and the text depends on the arguments alone.
 * statusLine() goes by the kind of state, while syncLine() tests its conditions in order of
 * precedence and the first that holds decides the text, so moving a test changes what the user is
 * told.
 */
#include "app/model/StatusTexts.h"

#include <QLocale>

namespace kestrune::texts {

QString statusLine(const AppState& state, const QString& displayName) {
    switch (state.kind()) {
        case AppState::Kind::offline:
        case AppState::Kind::needsLogin:
            return kWarningPrefix + state.message();
        case AppState::Kind::connected:
            return QStringLiteral("Verbunden mit ") + displayName;
        case AppState::Kind::signedOut:
            // A signed-out state may carry a message, such as the one about a stored account that
            // could not be deleted; it then replaces the plain text as a warning.
            return state.message().isEmpty() ? QStringLiteral("Nicht angemeldet")
                                             : kWarningPrefix + state.message();
    }
    // Reached only when the kind matches none of the cases above.
    return {};
}

QString syncLine(const AppModel::SyncSummary& sync, const AppState& state) {
    // Held by the user: that is the reason nothing goes up, whatever else holds.
    if (sync.paused) {
        const QString held = QStringLiteral("Hochladen angehalten");
        if (sync.pending == 0) {
            return held;
        }
        // Exactly one edit needs the German singular: 1 gives "1 Änderung wartet", 3 gives "3
        // Änderungen warten".
        return held + (sync.pending == 1 ? QStringLiteral(" – 1 Änderung wartet")
                                         : QStringLiteral(" – %1 Änderungen warten").arg(sync.pending));
    }
    if (sync.pending == 0) {
        return {};
    }
    // Without the server nothing can go up, and nothing is lost: the edits wait, whatever the last attempt
    // said.
    if (state.kind() == AppState::Kind::offline) {
        return sync.pending == 1 ? QStringLiteral("1 Änderung wartet auf Verbindung")
                                 : QStringLiteral("%1 Änderungen warten auf Verbindung").arg(sync.pending);
    }
    if (!sync.failed.isEmpty()) {
        // The first failure stands for the rest: with three entries its text is followed by "und 2
        // weitere".
        QString line = QStringLiteral("Hochladen fehlgeschlagen: ") + sync.failed.first();
        if (sync.failed.size() > 1) {
            line += QStringLiteral(" und %1 weitere").arg(sync.failed.size() - 1);
        }
        return kWarningPrefix + line;
    }
    QString line = sync.pending == 1 ? QStringLiteral(u"1 Änderung wird übertragen…")
                                     : QStringLiteral(u"%1 Änderungen werden übertragen…").arg(sync.pending);
    // Less than 1 MiB left is not mentioned. 1,572,864 bytes become "noch 1,5 MB", with the German
    // decimal comma whatever the system's locale.
    if (sync.bytesLeft >= (1 << 20)) {
        line += QStringLiteral(" (noch %1 MB)")
                    .arg(QLocale(QLocale::German).toString(double(sync.bytesLeft) / (1 << 20), 'f', 1));
    }
    return line;
}

}  // namespace kestrune::texts
