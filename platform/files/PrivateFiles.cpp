/*
 * Creates folders and files that only the current user can open, working on modes and owners
 * through direct system calls. makePrivateFolder is the lenient variant and follows links;
 * makeOwnPrivateFolder inspects the path itself and also its parent's owner. appRuntimeFolder only
 * computes a path, so creating that folder is a separate call.
 */
#include "platform/files/PrivateFiles.h"

#include "base/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kestrune::platform {

void makePrivateFolder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // Every missing folder from the top down, each created 0700 (and set so, since mkdir honours the umask).
    qsizetype slash = 0;
    while (slash != -1) {
        // Searching from slash + 1 skips the leading slash. For /a/b the prefixes are /a and then
        // /a/b, where indexOf returns -1 and the loop ends. Folders that exist already keep their
        // mode, except the last one, handled below.
        slash = native.indexOf('/', slash + 1);
        const QByteArray prefix = slash == -1 ? native : native.left(slash);
        if (::mkdir(prefix.constData(), 0700) == 0) {
            ::chmod(prefix.constData(), 0700);
        } else if (errno != EEXIST) {
            throw Error::fromErrno(errno, QFile::decodeName(prefix));
        }
    }
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        throw Error::fromErrno(errno, path);
    }
    // mkdir reports EEXIST for a plain file too, so the type is checked here.
    if (!S_ISDIR(st.st_mode)) {
        throw Error::fromErrno(ENOTDIR, path);
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
        throw Error::fromErrno(errno, path);
    }
}

void makeOwnPrivateFolder(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const QString parent = QFileInfo(path).absolutePath();
    const QByteArray nativeParent = QFile::encodeName(parent);
    // A missing parent is made private too (the fallback <temp>/kestrune-<uid> is one).
    if (!QFileInfo::exists(parent) && ::mkdir(nativeParent.constData(), 0700) != 0 && errno != EEXIST) {
        // Reached when more than one level is missing. The result is not needed: if the parent is
        // still absent, the next mkdir fails and throws.
        QDir().mkpath(parent);
    }
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        throw Error::fromErrno(errno, path);
    }
    struct stat st {};
    // lstat, not stat: a link is seen as a link and fails the folder test below, even when it
    // points to a folder of this user.
    if (::lstat(native.constData(), &st) != 0) {
        throw Error::fromErrno(errno, path);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw Error(ErrorDomain::kPosix, EPERM,
                    path + QStringLiteral(": gehört nicht diesem Benutzer oder ist kein Ordner"));
    }
    // Whoever owns the folder above may rename ours away and put their own in its place.
    struct stat above {};
    if (::stat(nativeParent.constData(), &above) != 0) {
        throw Error::fromErrno(errno, parent);
    }
    // Root is accepted as owner, since the usual temp folder belongs to it.
    if (above.st_uid != ::geteuid() && above.st_uid != 0) {
        throw Error(ErrorDomain::kPosix, EPERM, parent + QStringLiteral(": gehört einem anderen Benutzer"));
    }
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        throw Error::fromErrno(errno, path);
    }
}

QString appRuntimeFolder() {
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) {
        runtime = QDir::tempPath() + QStringLiteral("/kestrune-%1").arg(::geteuid());
    }
    return runtime + QStringLiteral("/kestrune");
}

void makePrivateFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw Error::fromErrno(errno, path);
    }
    // Only a regular file is changed. chmod follows links, so without the type test a link here
    // would change the mode of its target; links and other types are left as they are.
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::chmod(native.constData(), 0600) != 0) {
        throw Error::fromErrno(errno, path);
    }
}

}  // namespace kestrune::platform
