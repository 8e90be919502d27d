/*
 * Reads the kernel's mount table and uses it to take down FUSE mounts, including ones whose
 * process no longer answers. mountTable parses a fresh snapshot at each call, and findMount picks
 * the entry for a path from it. unmountFuse first aborts the connection and then runs fusermount3,
 * judging success by the table and not by the exit code.
 */
#include "platform/mounts/MountTable.h"

#include "base/Error.h"
#include "platform/log/Log.h"

#include <QCoroProcess>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace kestrune::platform {
namespace {

// Octal escapes (\040 for a space, …) that the kernel writes into mountinfo's path fields.
QString decodeMountField(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // Needs three characters after the backslash. For \040, octal 040 is 32, a space; i moves
        // by 3 here and by 1 in the loop, past all four. Anything that is not octal is copied as
        // it stands.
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

Error unmountError(const QString& path, const QString& why) {
    return Error(ErrorDomain::kProcess, ProcessCode::kUnmountRefused,
                 QStringLiteral("Laufwerk %1 nicht auszuhängen: %2").arg(path, why));
}

}  // namespace

QList<MountEntry> parseMountTable(const QByteArray& mountinfo) {
    QList<MountEntry> mounts;
    // Fields: id parent major:minor root mount-point options [optional…] - fstype source super-options.
    for (const QByteArray& line : mountinfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7) {
            continue;
        }
        // The optional fields start at index 6 and vary in number, so the file system type can
        // only be found from the separator after them.
        const qsizetype separator = fields.indexOf("-", 6);
        if (separator < 0 || separator + 1 >= fields.size()) {
            continue;
        }
        // From 0:52 the part after the colon gives minor 52. An unreadable number becomes 0, which
        // abortFuseConnection rejects.
        mounts.append(MountEntry{decodeMountField(fields[4]), QString::fromUtf8(fields[separator + 1]),
                                 fields[2].mid(fields[2].indexOf(':') + 1).toUInt()});
    }
    return mounts;
}

QList<MountEntry> mountTable() {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly)) {
        return {};
    }
    return parseMountTable(table.readAll());
}

std::optional<MountEntry> findMount(const QString& path) {
    // The table lists mount points without a trailing slash, so /mnt/a/ has to become /mnt/a to
    // match.
    const QString wanted = QDir::cleanPath(path);
    std::optional<MountEntry> found;
    for (const MountEntry& mount : mountTable()) {
        if (mount.mountPoint == wanted) {
            found = mount;  // later lines are on top
        }
    }
    return found;
}

bool abortFuseConnection(const QString& path) {
    const std::optional<MountEntry> mount = findMount(path);
    if (!mount || !mount->fileSystemType.startsWith(QLatin1String("fuse")) || mount->deviceMinor == 0) {
        return false;
    }
    // The kernel names each FUSE connection by the device's minor number. Writing to its abort
    // file makes waiting requests fail, so a hung drive does not hold up the unmount.
    QFile abort(QStringLiteral("/sys/fs/fuse/connections/%1/abort").arg(mount->deviceMinor));
    if (!abort.open(QIODevice::WriteOnly) || abort.write("1") != 1) {
        return false;
    }
    log::info("FUSE-Verbindung von %s abgebrochen", qUtf8Printable(path));
    return true;
}

QCoro::Task<void> unmountFuse(QString path, std::chrono::milliseconds timeout) {
    // The result is ignored: the unmount is tried whether or not the abort worked.
    abortFuseConnection(path);
    QString output;
    // A plain unmount first, then a lazy one, which detaches the mount even while it is in use.
    // The table is read again at the top of each pass, so a successful first try returns there.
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
        // Ends the options, so a path that starts with a dash is still taken as a path.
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
            // Waits for the killed process to end before its QProcess goes out of scope.
            co_await qCoro(fusermount).waitForFinished(timeout);
        }
        output = QString::fromLocal8Bit(fusermount.readAll()).trimmed();
    }
    // The lazy pass has no later pass to check it, so the table is read once more. output holds
    // the text of that last attempt.
    if (findMount(path)) {
        throw unmountError(path, output.isEmpty() ? QStringLiteral("fusermount3 ist gescheitert") : output);
    }
}

}  // namespace kestrune::platform
