/*
 * Walks the numeric entries of /proc and reads each descriptor link as text, keeping the targets
 * that begin with the folder's path. A process or descriptor that vanishes or cannot be read
 * during the walk is skipped, so the result is a snapshot without errors. A byte-ordered set drops
 * duplicates and gives the order.
 */
#include "OpenFiles.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <unistd.h>
#include <climits>
#include <set>

namespace kestrune::desktop {

QStringList openFilesBelow(const QString& folder) {
    // The slash keeps siblings out: "/mnt/a/" matches "/mnt/a/x" but not "/mnt/ab/x".
    const QByteArray prefix = QFile::encodeName(QDir::cleanPath(folder)) + '/';
    std::set<QByteArray> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return {};
    }
    while (dirent* process = ::readdir(proc)) {
        const QByteArray pid(process->d_name);
        bool numeric = false;
        pid.toLongLong(&numeric);
        if (!numeric) {
            continue;
        }
        const QByteArray fdFolder = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdFolder.constData());
        if (!fds) {
            continue;  // another user's process, or gone meanwhile
        }
        while (dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') {
                continue;
            }
            char target[PATH_MAX];
            const QByteArray link = fdFolder + '/' + fd->d_name;
            // readlink adds no terminating zero, so the length goes on to the QByteArray. Sockets
            // and pipes give targets such as "pipe:[123]", which fail the prefix test.
            const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
            if (length <= 0) {
                continue;
            }
            const QByteArray path(target, length);
            if (path.startsWith(prefix)) {
                found.insert(path);
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    QStringList paths;
    for (const QByteArray& path : found) {
        paths << QFile::decodeName(path);
    }
    return paths;
}

}  // namespace kestrune::desktop
