// Operations of the drive that take several server calls, with call n failing for every n in turn: afterwards
// (faults off, uploads settled) the mount and the server agree and no contents are lost.
#include "tests/drive/DriveFixture.h"

#include <QDirIterator>

#include <map>

namespace kestrune::test {
namespace {

class SweepTest : public DriveTest {
public:
    QString inDrive(const QString& relative) const { return drive(relative); }
    // A file the server has before the drive lists its folder again ("Projekte/…").
    void putOnServer(const QString& relative, const QByteArray& bytes) {
        writeServerFile(kShare, relative.mid(QStringLiteral("Projekte/").size()), bytes);
        signalChangePass();
        QDir(drive(QFileInfo(relative).path())).entryList();
        eventually([&] { return QFileInfo::exists(drive(relative)); });
    }
    // Server calls below `folder` since the last reset (the folder's own listing not counted).
    int callsBelow(const QString& folder) {
        int calls = 0;
        for (const char* method : {"GET", "PUT", "POST", "DELETE", "MOVE"}) {
            for (const char* root : {"/api/files/", "/api/folders/", "/webdav/"}) {
                calls +=
                    server_.requestCount(QLatin1String(method) + u' ' + QLatin1String(root) + folder + u'/');
            }
        }
        return calls;
    }
    // Until the drive has no unsent edit below the mount (every fsync waits for its file's upload).
    void settleAll(const QString& folder) {
        QDirIterator it(drive(folder), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const int fd = ::open(QFile::encodeName(it.next()).constData(), O_RDONLY);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
        }
    }
};

// Every file below `root` (relative path → bytes), folders as "<dir>".
std::map<QString, QByteArray> treeOf(const QString& root) {
    std::map<QString, QByteArray> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            tree[relative] = "<dir>";
        } else {
            QFile file(path);
            tree[relative] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
    }
    return tree;
}

std::string describe(const std::map<QString, QByteArray>& tree) {
    std::string text;
    for (const auto& [path, bytes] : tree) {
        text += path.toStdString() + "=" + bytes.left(20).toStdString() + " ";
    }
    return text;
}

struct Scenario {
    const char* name;
    // Makes the starting state (through the mount or on the server); then the operation under test, whose
    // result may be an error.
    std::function<void(SweepTest&, const QString& folder)> prepare;
    std::function<void(SweepTest&, const QString& folder)> operate;
    // Contents that must survive somewhere in the folder (under any name).
    std::vector<QByteArray> kept;
};

TEST_F(SweepTest, EveryServerCallOfAMultiCallOperationFailingInTurnLosesNothing) {
    const Scenario scenarios[] = {
        {"rename over an existing file",
         [](SweepTest& t, const QString& folder) {
             t.putOnServer(folder + QStringLiteral("/ziel.txt"), "alt");
             t.putOnServer(folder + QStringLiteral("/quelle.txt"), "neu");
         },
         [](SweepTest& t, const QString& folder) {
             ::rename(QFile::encodeName(t.inDrive(folder + QStringLiteral("/quelle.txt"))).constData(),
                      QFile::encodeName(t.inDrive(folder + QStringLiteral("/ziel.txt"))).constData());
         },
         {"neu"}},
        {"save by temporary file and rename",
         [](SweepTest& t, const QString& folder) {
             t.putOnServer(folder + QStringLiteral("/brief.txt"), "alt");
         },
         [](SweepTest& t, const QString& folder) {
             writeAll(t.inDrive(folder + QStringLiteral("/.brief.txt.tmp")), "fassung zwei");
             ::rename(QFile::encodeName(t.inDrive(folder + QStringLiteral("/.brief.txt.tmp"))).constData(),
                      QFile::encodeName(t.inDrive(folder + QStringLiteral("/brief.txt"))).constData());
         },
         {"fassung zwei"}},
        {"move of a folder with unsent edits",
         [](SweepTest& t, const QString& folder) {
             t.putOnServer(folder + QStringLiteral("/alt/a.txt"), "a0");
             ::mkdir(QFile::encodeName(t.inDrive(folder + QStringLiteral("/neu"))).constData(), 0755);
         },
         [](SweepTest& t, const QString& folder) {
             // Written and moved at once: the edits are still waiting for their uploads.
             writeAll(t.inDrive(folder + QStringLiteral("/alt/a.txt")), "a1");
             writeAll(t.inDrive(folder + QStringLiteral("/alt/b.txt")), "b1");
             ::rename(QFile::encodeName(t.inDrive(folder + QStringLiteral("/alt"))).constData(),
                      QFile::encodeName(t.inDrive(folder + QStringLiteral("/neu/alt"))).constData());
         },
         {"a1", "b1"}},
    };
    for (const Scenario& scenario : scenarios) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(scenario.name) + ", call " + std::to_string(n));
            const QString folder = QStringLiteral("Projekte/sweep-%1-%2").arg(&scenario - scenarios).arg(n);
            const QString onDisk = onServer(kShare, folder.mid(QStringLiteral("Projekte/").size()));
            ASSERT_EQ(errnoOf(::mkdir(QFile::encodeName(drive(folder)).constData(), 0755)), 0);
            ASSERT_TRUE(eventually([&] { return QFileInfo(onDisk).isDir(); }));
            scenario.prepare(*this, folder);
            treeOf(drive(folder));  // the drive knows the starting state
            for (const QString& file : QDir(drive(folder)).entryList(QDir::Files | QDir::Hidden)) {
                readAll(drive(folder + u'/' + file));
            }
            settleAll(folder);
            // Fails the n-th server call below the folder (not the folder's own listing), for n = 1, 2, …
            // until a run makes fewer calls than n.
            const QString glob = u'*' + folder.mid(QStringLiteral("Projekte/").size()) + QStringLiteral("/*");
            server_.resetRequestCount();
            QJsonArray faults;
            if (n > 1) {
                faults.append(QJsonObject{{"path", glob}, {"delayMs", 0}, {"count", n - 1}});
            }
            faults.append(QJsonObject{{"path", glob}, {"status", 503}, {"count", 1}});
            server_.setFaults(faults);
            scenario.operate(*this, folder);
            settleAll(folder);
            // Calls below the folder (its own listing aside); a run that made fewer than n met no fault.
            const bool faultMet = callsBelow(folder) >= n;
            server_.clearFaults();
            settleAll(folder);
            signalChangePass();
            QThread::msleep(500);

            const std::map<QString, QByteArray> inMount = treeOf(drive(folder));
            EXPECT_TRUE(eventually([&] { return treeOf(onDisk) == treeOf(drive(folder)); }))
                << "mount: " << describe(treeOf(drive(folder))) << "\nserver: " << describe(treeOf(onDisk));
            for (const QByteArray& bytes : scenario.kept) {
                bool found = false;
                for (const auto& [path, contents] : inMount) {
                    found = found || contents == bytes;
                }
                EXPECT_TRUE(found) << "lost: " << bytes.toStdString() << " in " << describe(inMount);
            }
            if (!faultMet || n > 12) {
                break;
            }
        }
    }
}

}  // namespace
}  // namespace kestrune::test
