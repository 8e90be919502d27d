#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kestrune::desktop {

// The user's desktop folder as the XDG user dirs name it; nothing when that folder does not exist.
std::optional<QString> desktopFolder();

// Whether `name` can be a file name of its own in a folder: not empty, not "." or "..", no "/", no control
// character. Names from a server that fail this are not written anywhere.
bool isPlainFileName(const QString& name);

// A value of a Desktop Entry key with the format's escapes (\\, \n, \r, \t; a leading space as \s) so that
// no text can start another line or key.
QString escapeDesktopValue(const QString& value);

// The text writeLinkEntry writes (also to recognise later whether the user changed the file).
QByteArray linkEntryText(const QString& fileName, const QString& url, const QString& icon);

// Writes "<folder>/<fileName>.desktop", a freedesktop link entry (Type=Link) opening `url`, with `icon` (a
// file path) when not empty. Replaces a file of that name; written to a temporary file and renamed, so a
// failure leaves no half-written entry. Throws kestrune::Error (Posix) on failure or for a name that is
// not a plain file name.
void writeLinkEntry(const QString& folder, const QString& fileName, const QString& url, const QString& icon);

}  // namespace kestrune::desktop
