#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// The drive folders in the user's home: their names, and whether something is mounted there.
namespace kestrune::fp {

// A folder name for a display name: "/" and control characters become "-", leading dots and surrounding
// spaces go, at most 200 bytes of UTF-8 remain. A name with nothing left falls back to the identifier.
QString mountFolderName(const QString& displayName, const QString& identifier);

// The mount folder for a domain below base: base/<name>, or base/<name> 2, <name> 3, … when the folder is
// taken by another domain, or exists and is anything but an empty, unmounted folder (a user's own folder is
// never mounted over).
QString chooseMountPath(const QString& base, const QString& displayName, const QString& identifier,
                        const QStringList& taken);

// Any thread, not shared. A line of the process's mount table.
struct MountEntry {
    QString mountPoint;
    QString fileSystemType;   // "fuse", "fuse.kestrune", …
    quint32 deviceMinor = 0;  // for FUSE: the connection's number under /sys/fs/fuse/connections
};

// The mount whose mount point is exactly path (the topmost one when several are stacked), read from
// /proc/self/mountinfo. Works for stale FUSE mounts whose process is gone.
std::optional<MountEntry> findMount(const QString& path);

// Aborts the FUSE connection of the mount at path (fusectl, writable by the mount's owner): every request
// waiting in it fails (ECONNABORTED, ENOTCONN on older kernels). A drive process that died while one of its
// threads waited in the kernel for a request of its own mount (a directory lock held by a caller it can no
// longer answer) never ends and keeps the mount hanging until this. Returns false when there is nothing to
// abort or fusectl is absent.
bool abortFuseConnection(const QString& path);

// Unmounts a FUSE mount at path with fusermount3 (-u, then lazily with -z when busy). Nothing to do when
// nothing is mounted there. Its connection is aborted first: the mount's process is gone or being replaced,
// and nothing waiting in it must hang. Throws Error when a mount stays, or it is not a FUSE mount.
QCoro::Task<void> unmountFuse(QString path, std::chrono::milliseconds timeout);

// Files written into the folder while no drive was mounted there would be hidden, not kept, under the next
// mount: the folder with them is renamed to "<path> (nicht übertragen <date>)" next to it and an empty one
// takes its place. Returns the new name of what was moved, or nothing when the folder was empty (or absent).
// Throws Error when they cannot be moved: the drive must not be mounted over them then.
std::optional<QString> moveAsideStrayContents(const QString& path, const QDateTime& now);

}  // namespace kestrune::fp
