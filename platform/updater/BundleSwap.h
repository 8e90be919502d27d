#pragma once

#include <QString>

namespace kestrune::platform {

// Any thread, not shared. Puts the folder `replacement` in the place of the folder `installed`; both must lie
// on the same file system. With renameat2(RENAME_EXCHANGE) the two trade places in one step, so a crash at
// any moment leaves a complete application at `installed`; the old one is then at `replacement`. Where the
// file system cannot exchange, the old folder is first renamed to `replacement` + ".old" and the new one
// renamed into place (and the old one put back if that fails). Returns the path now holding the old folder,
// for the caller to remove. Throws Error(Posix) and leaves `installed` as it was on failure.
QString swapFolders(const QString& replacement, const QString& installed);

// True when the user may write into the folder (access(W_OK): permissions and read-only mounts).
bool isWritable(const QString& path);

}  // namespace kestrune::platform
