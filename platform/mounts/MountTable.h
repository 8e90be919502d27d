#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// What is mounted where, and taking FUSE mounts down: the process's mount table and fusermount3.
namespace kestrune::platform {

// Any thread, not shared. A line of the process's mount table.
struct MountEntry {
    QString mountPoint;
    QString fileSystemType;   // "fuse", "fuse.kestrune", …
    quint32 deviceMinor = 0;  // for FUSE: the connection's number under /sys/fs/fuse/connections
};

// The mounts a mountinfo text lists, in its order (later lines are on top of earlier ones at the same
// point). Lines not of its shape are passed over.
QList<MountEntry> parseMountTable(const QByteArray& mountinfo);

// The process's mounts, from /proc/self/mountinfo; empty when it cannot be read.
QList<MountEntry> mountTable();

// The mount whose mount point is exactly path (the topmost one when several are stacked). Works for stale
// FUSE mounts whose process is gone.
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

}  // namespace kestrune::platform
