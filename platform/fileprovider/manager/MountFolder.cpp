#include "MountFolder.h"

#include "base/Error.h"
#include "platform/log/Log.h"

#include <QCoroProcess>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <cerrno>

namespace kestrune::fp {
namespace {

// Octal escapes (\040 for a space, …) that the kernel writes into mountinfo's path fields.
QString decodeMountField(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

// True when path is free for a new drive: absent, or an empty folder with nothing mounted on it.
bool isFree(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        return errno == ENOENT;  // ENOTCONN: a stale mount; anything else: unknown, leave it alone
    }
    if (!S_ISDIR(st.st_mode) || findMount(path)) {
        return false;
    }
    return QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

Error unmountError(const QString& path, const QString& why) {
    return Error(ErrorDomain::kProcess, ProcessCode::kUnmountRefused,
                 QStringLiteral("Laufwerk %1 nicht auszuhängen: %2").arg(path, why));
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

std::optional<MountEntry> findMount(const QString& path) {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QString wanted = QDir::cleanPath(path);
    std::optional<MountEntry> found;
    // Fields: id parent major:minor root mount-point options [optional…] - fstype source super-options.
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7) {
            continue;
        }
        const qsizetype separator = fields.indexOf("-", 6);
        if (separator < 0 || separator + 1 >= fields.size()) {
            continue;
        }
        if (decodeMountField(fields[4]) == wanted) {
            // Later lines are on top.
            found = MountEntry{wanted, QString::fromUtf8(fields[separator + 1]),
                               fields[2].mid(fields[2].indexOf(':') + 1).toUInt()};
        }
    }
    return found;
}

bool abortFuseConnection(const QString& path) {
    const std::optional<MountEntry> mount = findMount(path);
    if (!mount || !mount->fileSystemType.startsWith(QLatin1String("fuse")) || mount->deviceMinor == 0) {
        return false;
    }
    QFile abort(QStringLiteral("/sys/fs/fuse/connections/%1/abort").arg(mount->deviceMinor));
    if (!abort.open(QIODevice::WriteOnly) || abort.write("1") != 1) {
        return false;
    }
    log::info("FUSE-Verbindung von %s abgebrochen", qUtf8Printable(path));
    return true;
}

QCoro::Task<void> unmountFuse(QString path, std::chrono::milliseconds timeout) {
    abortFuseConnection(path);
    QString output;
    for (const bool lazy : {false, true}) {
        const std::optional<MountEntry> mount = findMount(path);
        if (!mount) {
            co_return;
        }
        if (!mount->fileSystemType.startsWith(QLatin1String("fuse"))) {
            throw unmountError(path, QStringLiteral("kein FUSE-Dateisystem (%1)").arg(mount->fileSystemType));
        }
        QProcess fusermount;
        QStringList arguments{QStringLiteral("-u")};
        if (lazy) {
            arguments << QStringLiteral("-z");
        }
        arguments << QStringLiteral("--") << path;
        fusermount.setProcessChannelMode(QProcess::MergedChannels);
        const QString program = QStringLiteral("fusermount3");
        const bool started = co_await qCoro(fusermount).start(program, arguments);
        if (!started) {
            throw unmountError(path, fusermount.errorString());
        }
        const bool finished = co_await qCoro(fusermount).waitForFinished(timeout);
        if (!finished) {
            fusermount.kill();
            co_await qCoro(fusermount).waitForFinished(timeout);
        }
        output = QString::fromLocal8Bit(fusermount.readAll()).trimmed();
    }
    if (findMount(path)) {
        throw unmountError(path, output.isEmpty() ? QStringLiteral("fusermount3 ist gescheitert") : output);
    }
}

std::optional<QString> moveAsideStrayContents(const QString& path, const QDateTime& now) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || findMount(path) ||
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
