#pragma once

#include <QStringList>

namespace kestrune::cli {

// `kestrune offline add PATH…` (keep items of a Kestrune drive on this computer), `kestrune offline remove
// PATH…` (take the mark away and free the space of their local copies) and `kestrune offline list` (what is
// kept, with its state). Works on the drive's folders directly, through its extended attributes, so neither
// a running instance nor a sign-in step is needed. Returns the exit code: 0, 1 when an item failed, 2 for a
// wrong call. Main-thread only; blocks while the drive answers.
int runOfflineCommand(const QStringList& args);

}  // namespace kestrune::cli
