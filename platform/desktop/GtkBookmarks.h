#pragma once

#include <QString>

namespace kestrune::desktop {

// The file managers' bookmarks ($XDG_CONFIG_HOME/gtk-3.0/bookmarks): one line per place, "URI[ Label]".
// Both calls touch only the line of `folder` and keep the user's other lines in their order; the file is
// written to a temporary file and renamed. `file` empty: the user's bookmarks file.
// Adds "file:///…%20… <label>" at the end unless a line of that folder exists. Throws Error (Posix).
void addBookmark(const QString& folder, const QString& label, const QString& file = {});
// Removes the lines of `folder`; a missing file or line is not an error. Throws Error (Posix).
void removeBookmark(const QString& folder, const QString& file = {});

QString bookmarksFile();

}  // namespace kestrune::desktop
