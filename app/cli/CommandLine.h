#pragma once

#include <optional>

namespace kestrune::cli {

// The command-line surface for machines without a tray:
//   kestrune login --server URL --user NAME   sign in; the password is read from standard input
//   kestrune status                           the stored account and the server's answer
//   kestrune logout                           sign out: remove the drive and the stored account
//   kestrune run --no-tray                    keep the drive mounted and the timers running until stopped
//   kestrune update --check | --install       look for an update; install it (no relaunch)
//   kestrune --help
// Returns the exit code when the arguments name a command; nothing when they ask for the tray application.
std::optional<int> runCommand(int argc, char** argv);

// Quits the application's event loop on SIGINT or SIGTERM, so that the drive processes are stopped and
// unmounted as on "Beenden". Needs the application object.
void quitOnTerminationSignals();

// The text of `kestrune --help`.
const char* usage();

}  // namespace kestrune::cli
