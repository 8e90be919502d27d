#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

// The drive folders in the user's home: their names, and what was left in them while nothing was mounted.
namespace kestrune::fp {

// A folder name for a display name: "/" and control characters become "-", leading dots and surrounding
// spaces go, at most 200 bytes of UTF-8 remain. A name with nothing left falls back to the identifier.
QString mountFolderName(const QString& displayName, const QString& identifier);

// The mount folder for a domain below base: base/<name>, or base/<name> 2, <name> 3, … when the folder is
// taken by another domain, or exists and is anything but an empty, unmounted folder (a user's own folder is
// never mounted over).
QString chooseMountPath(const QString& base, const QString& displayName, const QString& identifier,
                        const QStringList& taken);

// Files written into the folder while no drive was mounted there would be hidden, not kept, under the next
// mount: the folder with them is renamed to "<path> (nicht übertragen <date>)" next to it and an empty one
// takes its place. Returns the new name of what was moved, or nothing when the folder was empty (or absent).
// Throws Error when they cannot be moved: the drive must not be mounted over them then.
std::optional<QString> moveAsideStrayContents(const QString& path, const QDateTime& now);

}  // namespace kestrune::fp
