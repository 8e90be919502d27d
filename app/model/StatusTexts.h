#pragma once

#include "app/model/AppModel.h"
#include "app/model/AppState.h"

#include <QString>

// The texts that say how things stand, the same in the tray menu, the status window and on the command line.
namespace kestrune::texts {

// U+26A0 WARNING SIGN, U+FE0E VARIATION SELECTOR-15 (text presentation), one space.
inline const QString kWarningPrefix = QStringLiteral(u"\u26A0\uFE0E ");

// What the command line prints after signing out.
inline const QString kSignedOut = QStringLiteral("Abgemeldet; lokale Kopien gelöscht.");

// The status line for a state; `displayName` is empty when no account is present.
QString statusLine(const AppState& state, const QString& displayName);

// The line for the drives' unsent edits; empty when everything is on the server and nothing is held. Held
// uploads say so first; while the server is unreachable the edits are said to wait for it.
QString syncLine(const AppModel::SyncSummary& sync, const AppState& state = AppState::connected());

}  // namespace kestrune::texts
