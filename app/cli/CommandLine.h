#pragma once

#include "app/model/AppModel.h"

#include <optional>

namespace kestrune::cli {

// The command-line surface for machines without a tray:
//   kestrune login --server URL --user NAME   sign in; the password is read from standard input
//   kestrune status                           whether Kestrune runs, the drive is mounted and connected
//   kestrune logout                           sign out: remove the drive and the stored account
//   kestrune quit                             end the running instance
//   kestrune config [autostart|lesezeichen an|aus]   show or set the settings
//   kestrune run --no-tray                    keep the drive mounted and the timers running until stopped
//   kestrune update --check | --install       look for an update; install it (no relaunch)
//   kestrune offline add|remove PATH… | list  keep drive items on this computer (OfflineCommand.h)
//   kestrune --help
// Returns the exit code when the arguments name a command; nothing when they ask for the tray application.
// Commands that need the model take it from `model` once their application object exists.
std::optional<int> runCommand(int argc, char** argv, const ModelProvider& model);

// Quits the application on SIGINT or SIGTERM as "Beenden" does (see quitAfterShutdown). Needs the
// application object; `model` may be set later with setQuitModel (until then a signal just quits).
void quitOnTerminationSignals();
void setQuitModel(AppModel* model);

// "Beenden": withdraws the tunnels' mapping, stops the drives and removes their empty folders
// (AppModel::shutdown), then leaves the event loop. A second call while the first runs does nothing more.
void quitAfterShutdown();

// The text of `kestrune --help`.
const char* usage();

}  // namespace kestrune::cli
