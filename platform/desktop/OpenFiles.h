#pragma once

#include <QString>
#include <QStringList>

namespace kestrune::desktop {

// Any thread. The files below `folder` that a process of this user holds open, as paths (each once, sorted),
// read from /proc/<pid>/fd like fuser does. Processes of other users cannot be seen and are not counted.
// Reads /proc only, never the files themselves, so a slow or hung mount below `folder` cannot block it.
QStringList openFilesBelow(const QString& folder);

}  // namespace kestrune::desktop
