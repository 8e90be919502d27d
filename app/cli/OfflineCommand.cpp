/*
 * Marks and unmarks paths for offline use by setting or removing an extended attribute on them,
 * and lists the existing marks from the files that record them. runOfflineCommand picks the
 * action; adding and removing share one loop that checks each path, applies the change and words
 * either the success or the errno the drive gave. Every line goes through printLine, which also
 * collects it in a process-wide list, so a notification can repeat the whole outcome once the loop
 * is through. Errors travel as errno values, so each must be read before another system call
 * overwrites it.
 */
#include "app/cli/OfflineCommand.h"

#include "base/Error.h"
#include "platform/fileprovider/manager/DomainRegistry.h"
#include "platform/fileprovider/protocol/DomainPaths.h"
#include "platform/fileprovider/protocol/OfflineMarksFile.h"
#include "platform/fileprovider/protocol/UnsentEditsJournal.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QVariantMap>

#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace kestrune::cli {
namespace {

// What was printed, for the notification of a call from a file manager's context menu.
QStringList& printed() {
    // Lives as long as the process and is never cleared: a second command in the same process
    // would add to the lines of the first.
    static QStringList lines;
    return lines;
}

// Flushed line by line, so that results and errors keep their order when both streams end in the
// same place.
void printLine(FILE* stream, const QString& text) {
    std::fprintf(stream, "%s\n", qUtf8Printable(text));
    std::fflush(stream);
    printed() << text;
}

// A file manager shows nothing a command prints: the outcome goes to the desktop's notifications as well.
// Blocking, with a bound; without a notification service nothing is sent.
void notifyDesktop(const QString& title, const QStringList& lines) {
    // QCoreApplication keeps references to argc and argv, so both are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "kestrune";
    char* argv[] = {name, nullptr};
    // Qt allows one application object per process: an existing one is used, otherwise a temporary
    // one lasts until this function returns.
    const std::unique_ptr<QCoreApplication> app =
        QCoreApplication::instance() ? nullptr : std::make_unique<QCoreApplication>(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    // Asked first: calling an absent service makes the bus try to start one.
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(service).value()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, QStringLiteral("/org/freedesktop/Notifications"), service, QStringLiteral("Notify"));
    QString body = lines.join(u'\n');
    // The ampersand has to be replaced first, or it would hit the entities made afterwards: "a<b"
    // would become "a&amp;lt;b" instead of "a&lt;b".
    body.replace(u'&', QStringLiteral("&amp;"))
        .replace(u'<', QStringLiteral("&lt;"))
        .replace(u'>', QStringLiteral("&gt;"));
    // The D-Bus signature follows from these C++ types, hence the explicit uint and int and the
    // empty list and map. Id 0 asks for a new notification instead of replacing one.
    call << QStringLiteral("Kestrune") << uint(0) << QStringLiteral("kestrune") << title << body
         << QStringList() << QVariantMap() << int(-1);
    // The reply is ignored: a failed or late notification does not alter the exit code.
    bus.call(call, QDBus::Block, 3000);
}

QString bytesText(qint64 bytes) {
    return QLocale(QLocale::German, QLocale::Germany).formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// The attribute's text, or nothing (errno set) when it cannot be read.
std::optional<QString> readAttribute(const QString& path, const char* name) {
    // A value longer than 256 bytes makes getxattr fail with ERANGE and so counts as unreadable.
    // The kernel adds no terminating zero, so the text is built from the returned length.
    char buffer[256];
    const ssize_t n = ::getxattr(QFile::encodeName(path).constData(), name, buffer, sizeof buffer);
    if (n < 0) {
        return std::nullopt;
    }
    return QString::fromUtf8(buffer, n);
}

QString quoted(const QString& path) {
    return QStringLiteral("»") + path + QStringLiteral("«");
}

// Only the drive answers the state attribute: anything else is no place to mark.
std::optional<QString> notInDrive(const QString& path) {
    // An empty result means the path may be changed; otherwise it is the message to print. The
    // errno tested below is the one left by this read.
    if (readAttribute(path, fp::kStateAttribute)) {
        return std::nullopt;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return quoted(path) + QStringLiteral(" gibt es nicht.");
    }
    return quoted(path) + QStringLiteral(" liegt nicht in einem Kestrune-Laufwerk.");
}

QString refusal(const QString& path, int err, bool adding) {
    switch (err) {
        case ENOSPC: {
            QString text = QStringLiteral("Nicht genug Speicherplatz, um %1 offline verfügbar zu machen")
                               .arg(quoted(path));
            const std::optional<QString> needed = readAttribute(path, fp::kOfflineNeededAttribute);
            struct statvfs disk {};
            // The figures are added only when both can be had; without them the sentence still
            // ends properly. Free space is blocks times fragment size, widened before multiplying:
            // 262144 blocks of 4096 bytes are 1073741824 bytes, shown as 1,1 GB.
            if (needed && ::statvfs(QFile::encodeName(path).constData(), &disk) == 0) {
                text += QStringLiteral(
                            ": %1 wären zu laden, frei sind %2, und ein Teil davon bleibt als Reserve frei")
                            .arg(bytesText(needed->toLongLong()),
                                 bytesText(qint64(disk.f_bavail) * qint64(disk.f_frsize)));
            }
            return text + QStringLiteral(". Es wurde nichts geladen.");
        }
        case EHOSTUNREACH:
            // Both placeholders are filled by one arg call, so a path that itself contains "%2"
            // stays as it is.
            return QStringLiteral("Der Server ist nicht erreichbar; %1 kann gerade nicht %2 werden.")
                .arg(quoted(path),
                     adding ? QStringLiteral("offline verfügbar gemacht") : QStringLiteral("freigegeben"));
        case EACCES:
            return QStringLiteral("Keine Berechtigung für %1 (Anmeldung nötig?).").arg(quoted(path));
        case EBUSY:
            return QStringLiteral(
                       "%1 ist noch nicht zum Server übertragen; danach kann es offline verfügbar "
                       "gemacht werden.")
                .arg(quoted(path));
        case EPERM:
            // The same errno is worded by direction: when adding, the item cannot be marked; when
            // removing, the mark belongs to a folder above it.
            return adding ? QStringLiteral(
                                "%1 kann nicht offline verfügbar gemacht werden; bitte Ordner oder "
                                "Dateien im Laufwerk wählen.")
                                .arg(quoted(path))
                          : QStringLiteral(
                                "%1 liegt in einem Ordner, der offline verfügbar ist; Speicherplatz "
                                "lässt sich nur für den ganzen Ordner freigeben.")
                                .arg(quoted(path));
        default:
            return QStringLiteral("%1: %2").arg(quoted(path), Error::fromErrno(err).description());
    }
}

// Runs `change` for every path (made absolute) in a drive; one that is not, or that `change` refuses (it
// returns errno), is told on stderr and makes the exit status 1. `done` words the success.
int changeEach(const QStringList& paths, bool marking, const std::function<int(const QByteArray&)>& change,
               const std::function<QString(const QString&)>& done) {
    // One failure sets the status for the whole run but does not stop it: with three paths of
    // which the second is missing, the first and third are still changed and the result is 1.
    int code = 0;
    for (const QString& given : paths) {
        // Relative paths are resolved against the working directory. The path need not exist, so a
        // missing one still reaches the check below and gets its own message.
        const QString path = QFileInfo(given).absoluteFilePath();
        if (const std::optional<QString> problem = notInDrive(path)) {
            printLine(stderr, *problem);
            code = 1;
        } else if (const int err = change(QFile::encodeName(path)); err != 0) {
            printLine(stderr, refusal(path, err, marking));
            code = 1;
        } else {
            printLine(stdout, done(path));
        }
    }
    return code;
}

int add(const QStringList& paths) {
    return changeEach(
        paths, true,
        [](const QByteArray& file) {
            // Flags 0 create the attribute or replace it, so the call itself does not reject a
            // path marked before.
            return ::setxattr(file.constData(), fp::kOfflineAttribute, "1", 1, 0) == 0 ? 0 : errno;
        },
        [](const QString& path) {
            // Read after the marking, so the line shows what the drive reports from then on; an
            // unreadable state leaves the parentheses empty.
            const QString state = readAttribute(path, fp::kStateAttribute).value_or(QString());
            return QStringLiteral("%1: offline verfügbar markiert (%2).").arg(quoted(path), state);
        });
}

int remove(const QStringList& paths) {
    return changeEach(
        paths, false,
        [](const QByteArray& file) {
            return ::removexattr(file.constData(), fp::kOfflineAttribute) == 0 ? 0 : errno;
        },
        [](const QString& path) {
            return QStringLiteral("%1: Speicherplatz freigegeben.").arg(quoted(path));
        });
}

int list() {
    try {
        int count = 0;
        // Goes by the registry and the marks files rather than the mounts, so marks of a drive
        // that is not mounted are listed too.
        for (const fp::RegisteredDomain& entry : fp::DomainRegistry(fp::domainRegistryPath()).load()) {
            const QString file = fp::offlineMarksFile(fp::driveDataDirectory(entry.domain.identifier));
            for (const fp::OfflineMark& mark : fp::readOfflineMarks(file)) {
                // Marks are stored relative to the drive's root, so the mount path is put in
                // front.
                const QString path = entry.mountPath + u'/' + mark.path;
                // The state when the drive is mounted; the mark stands either way.
                const QString state =
                    readAttribute(path, fp::kStateAttribute).value_or(QStringLiteral("nicht eingehängt"));
                printLine(stdout, QStringLiteral("%1\t%2").arg(path, state));
                ++count;
            }
        }
        // Counted across all drives, so the message appears once at most; having no marks is a
        // success.
        if (count == 0) {
            printLine(stdout, QStringLiteral("Nichts ist offline verfügbar."));
        }
        return 0;
    } catch (...) {
        // A failure midway ends the listing with 1; lines already printed stand.
        printLine(stderr, currentExceptionAsError(std::current_exception()).description());
        return 1;
    }
}

}  // namespace

int runOfflineCommand(const QStringList& args) {
    const QString action = args.value(0);
    // The flag is taken out wherever it stands among the paths, so an item of that very name has
    // to be given as "./--melden". With the flag alone, add and remove have no path left and end
    // in the usage line.
    QStringList paths = args.mid(1);
    // --melden: called from a file manager's context menu, which shows no output.
    const bool notify = paths.removeAll(QStringLiteral("--melden")) > 0;
    if ((action == QLatin1String("add") || action == QLatin1String("remove")) && !paths.isEmpty()) {
        const bool adding = action == QLatin1String("add");
        const int code = adding ? add(paths) : remove(paths);
        // Sent once after the last path, with successes and refusals together; list and wrong
        // calls send none.
        if (notify) {
            notifyDesktop(adding ? QStringLiteral("Offline verfügbar machen")
                                 : QStringLiteral("Speicherplatz freigeben"),
                          printed());
        }
        return code;
    }
    if (action == QLatin1String("list") && paths.isEmpty()) {
        return list();
    }
    printLine(stderr, QStringLiteral(
                          "Aufruf: kestrune offline add [--melden] PFAD… | remove [--melden] PFAD… | list"));
    return 2;
}

}  // namespace kestrune::cli
