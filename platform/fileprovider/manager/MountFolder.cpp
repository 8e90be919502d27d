#include "platform/fileprovider/manager/MountFolder.h"

#include "base/Error.h"
#include "platform/mounts/MountTable.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <cerrno>

namespace kestrune::fp {
namespace {

// True when path is free for a new drive: absent, or an empty folder with nothing mounted on it.
bool isFree(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return errno == ENOENT;  // ENOTCONN: a stale mount; anything else: unknown, leave it alone
    }
    if (!S_ISDIR(st.st_mode) || platform::findMount(path)) {
        return false;
    }
    return QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

QString mountFolderName(const QString& displayName, const QString& identifier) {
    QString name;
    name.reserve(displayName.size());
    for (const QChar c : displayName) {
        name.append(c == u'/' || c.category() == QChar::Other_Control ? QChar(u'-') : c);
    }
    // Dots and spaces in any mix (". .x") until the name starts with something visible.
    while (!name.isEmpty() && (name.front() == u'.' || name.front().isSpace())) {
        name.remove(0, 1);
    }
    // Room for a " 123" suffix below NAME_MAX; cut on a character boundary.
    while (name.toUtf8().size() > 200) {
        name.chop(name.size() >= 2 && name.at(name.size() - 1).isLowSurrogate() ? 2 : 1);
    }
    name = name.trimmed();
    return name.isEmpty() ? identifier : name;
}

QString chooseMountPath(const QString& base, const QString& displayName, const QString& identifier,
                        const QStringList& taken) {
    const QString name = mountFolderName(displayName, identifier);
    const QString root = QDir::cleanPath(base);
    for (int n = 1;; ++n) {
        const QString candidate = root + u'/' + (n == 1 ? name : name + u' ' + QString::number(n));
        if (!taken.contains(candidate) && isFree(candidate)) {
            return candidate;
        }
    }
}

std::optional<QString> moveAsideStrayContents(const QString& path, const QDateTime& now) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || platform::findMount(path) ||
        QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        return std::nullopt;
    }
    const QString stem =
        QStringLiteral("%1 (nicht übertragen %2)")
            .arg(QDir::cleanPath(path), now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")));
    for (int n = 1; n < 1000; ++n) {
        const QString target = n == 1 ? stem : QStringLiteral("%1 %2").arg(stem).arg(n);
        // RENAME_NOREPLACE: an earlier folder of the same second is never overwritten.
        if (::renameat2(AT_FDCWD, native.constData(), AT_FDCWD, QFile::encodeName(target).constData(),
                        RENAME_NOREPLACE) == 0) {
            if (::mkdir(native.constData(), 0700) != 0) {
                throw Error::fromErrno(errno, QStringLiteral("Ordner %1").arg(path));
            }
            return target;
        }
        if (errno != EEXIST) {
            throw Error::fromErrno(errno, QStringLiteral("Ordner %1 beiseitelegen").arg(path));
        }
    }
    throw Error::fromErrno(EEXIST, QStringLiteral("Ordner %1 beiseitelegen").arg(path));
}

}  // namespace kestrune::fp
