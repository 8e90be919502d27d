#pragma once

#include <QString>

namespace kestrune::platform {

// Folders and files of ours hold account data (share paths, local copies): other local users may not read
// them, whatever the umask. Both functions tighten what exists already.

// Creates `path` and every missing folder above it with mode 0700 and sets 0700 on `path` itself. Throws
// Error(Posix) when it cannot.
void makePrivateFolder(const QString& path);

// Sets 0600 on `path` when it exists (nothing when it does not). Throws Error(Posix) when it cannot.
void makePrivateFile(const QString& path);

}  // namespace kestrune::platform
