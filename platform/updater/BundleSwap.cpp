/*
 * Trades two folders with one system call and falls back to two plain renames when the file system
 * or kernel lacks the exchange. The returned path differs between the two ways, so callers must
 * use it rather than assume `replacement`.
 */
#include "platform/updater/BundleSwap.h"

#include "base/Error.h"

#include <QFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

namespace kestrune::platform {

QString swapFolders(const QString& replacement, const QString& installed) {
    const QByteArray from = QFile::encodeName(replacement);
    const QByteArray to = QFile::encodeName(installed);
    if (::syscall(SYS_renameat2, AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) ==
        0) {
        return replacement;
    }
    // These three codes lead to the fallback; others, such as EACCES or ENOENT, are thrown before
    // anything has moved.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        throw Error::fromErrno(errno, installed);
    }
    // No exchange on this file system: two renames; the old folder stays whole until the new one is in place.
    const QString old = replacement + QStringLiteral(".old");
    const QByteArray oldName = QFile::encodeName(old);
    if (::rename(to.constData(), oldName.constData()) != 0) {
        throw Error::fromErrno(errno, installed);
    }
    if (::rename(from.constData(), to.constData()) != 0) {
        // Kept now, because the rename back may overwrite errno.
        const int err = errno;
        ::rename(oldName.constData(), to.constData());
        throw Error::fromErrno(err, installed);
    }
    return old;
}

bool isWritable(const QString& path) {
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

}  // namespace kestrune::platform
