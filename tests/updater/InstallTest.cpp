// Installation: in place (download, hash, unpack, signed file list, swap, relaunch) and the package way.
#include "app/updater/BundleSignature.h"
#include "app/updater/Signature.h"
#include "app/updater/Unzip.h"
#include "app/updater/UpdateError.h"
#include "app/updater/Updater.h"
#include "platform/log/Log.h"
#include "tests/support/Await.h"
#include "tests/updater/UpdaterFixture.h"

#include <QDirIterator>
#include <QMutex>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::updater {
namespace {

using test::UpdateWorld;

// Runs the installation against bundles, archives and packages built for each test and looks at
// the folders afterwards. release(), crafted() and withPackage() put files into the web folder and
// return a manifest; install() passes it to a new Updater, and errorOf() turns a thrown Error into
// a value. The executable path given to options() picks the way: inside the writable bundle the
// bundle is swapped, elsewhere the package is opened if the manifest offers one. Many refusals are
// also checked for side effects, through snapshot(), terminated or opened.
QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                  QDir::Name);
}

// Every path below a folder with its bytes (links as "-> target"), to show that something stayed untouched.
QMap<QString, QByteArray> snapshot(const QString& folder) {
    // The map is ordered by path, so two snapshots compare equal whatever order the iterator walks
    // in. Hidden and System bring in dot files, FIFOs and broken links, which would otherwise go
    // unnoticed.
    QMap<QString, QByteArray> state;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // The link test comes first because isFile() follows links: a link to a file would
        // otherwise be recorded as the file's bytes, and a link turned into a copy would look
        // unchanged.
        state[info.filePath()] = info.isSymLink() ? "-> " + info.symLinkTarget().toUtf8()
                                 : info.isFile()  ? test::readAll(info.filePath())
                                                  : QByteArray("dir");
    }
    return state;
}

Error errorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const Error& e) {
        return e;
    }
    return Error(ErrorDomain::kInternal, 0, QStringLiteral("(no error)"));
}

// Collects log lines.
struct LogLines {
    QMutex mutex;  // leaf lock: guards lines
    QStringList lines;
    // The sink is one for the whole process and the lambda holds this, so two LogLines must not
    // overlap, and the destructor removes the sink before the members go.
    LogLines() {
        log::setSink([this](log::Level, const QString& line) {
            QMutexLocker lock(&mutex);
            lines << line;
        });
    }
    ~LogLines() { log::setSink({}); }
};

class InstallTest : public ::testing::Test {
protected:
    UpdateWorld world;
    QString opt = world.dir.path() + QStringLiteral("/opt");
    QString installed = UpdateWorld::makeBundle(opt, QStringLiteral("1.0.0"));
    QString outside = world.dir.path() + QStringLiteral("/outside");
    int terminated = 0;

    // Terminating is replaced by a counter so that the test process lives on. The lambda holds
    // this, so the updater must not outlive the fixture.
    UpdaterOptions options(const QString& executable) {
        UpdaterOptions o;
        o.settings = world.settings();
        o.executablePath = executable;
        o.temporaryFolder = world.dir.path() + QStringLiteral("/tmp");
        QDir().mkpath(o.temporaryFolder);
        o.terminate = [this] { ++terminated; };
        o.relaunch = false;
        return o;
    }
    UpdaterOptions options() { return options(installed + QStringLiteral("/bin/kestrune")); }

    void install(const UpdateManifest& manifest, UpdaterOptions o) {
        Updater updater(std::move(o));
        test::await(updater.installUpdate(manifest));
    }
    void install(const UpdateManifest& manifest) { install(manifest, options()); }

    // A signed 2.0.0 bundle, zipped into the web folder, and its manifest.
    UpdateManifest release(const QString& name = QStringLiteral("Kestrune-2.0.0.zip")) {
        const QString bundle = UpdateWorld::makeBundle(world.dir.path() + QStringLiteral("/build/") + name,
                                                       QStringLiteral("2.0.0"));
        const QString zip = world.publishZip(bundle, name);
        // The manifest is decoded directly, without fetchManifest or its signature check, so a
        // test can change single fields afterwards.
        return decodeManifest(world.manifestFor(QStringLiteral("2.0.0"), zip));
    }
    // A manifest for an archive made entry by entry (see make_zip.py), with its correct hash.
    UpdateManifest crafted(const QStringList& entries) {
        const QString zip = world.web + QStringLiteral("/crafted.zip");
        // Every call uses this one path; an archive left from the case before goes first, so its
        // entries cannot mix with the new ones.
        QFile::remove(zip);
        test::runTool(
            QStringLiteral("python3"),
            QStringList{QStringLiteral(KESTRUNE_SOURCE_DIR "/tests/updater/make_zip.py"), zip} + entries);
        return decodeManifest(world.manifestFor(QStringLiteral("2.0.0"), zip));
    }
};

TEST_F(InstallTest, ReplacesTheBundleAndRunsTheNewVersion) {
    const QString mark = world.dir.path() + QStringLiteral("/relaunched");
    qputenv("KESTRUNE_UPDATE_TEST_MARK", QFile::encodeName(mark));
    UpdateManifest manifest = release();
    manifest.sha256 = manifest.sha256.toUpper();  // compared without regard to case
    LogLines log;
    UpdaterOptions relaunching = options();
    relaunching.relaunch = true;

    install(manifest, relaunching);

    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(test::readAll(installed + QStringLiteral("/share/kestrune/VERSION")), "2.0.0\n");
    // symLinkTarget() gives an absolute path, so this shows both that the link came through the
    // archive as a link and that it points into the installed bundle, not into a build or work
    // folder.
    EXPECT_EQ(QFileInfo(installed + QStringLiteral("/VERSION")).symLinkTarget(),
              installed + QStringLiteral("/share/kestrune/VERSION"));
    EXPECT_EQ(entriesOf(opt), QStringList{QStringLiteral("Kestrune.app")});  // no work folder, no old bundle
    EXPECT_TRUE(log.lines.contains(QStringLiteral("Update auf 2.0.0 installiert – Neustart")));
    // The relaunch starts the new executable about a second later.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(mark); }, 15'000));
    // The mark can exist before its text is written. Waiting for the line break keeps the
    // comparison below from reading half a line.
    EXPECT_TRUE(QTest::qWaitFor([&] { return test::readAll(mark).endsWith('\n'); }, 5'000));
    EXPECT_EQ(test::readAll(mark), "2.0.0\n");
    qunsetenv("KESTRUNE_UPDATE_TEST_MARK");
}

TEST_F(InstallTest, WrongHashFailsBeforeAnythingIsUnpacked) {
    // The archive would also escape its folder: only the hash check may answer.
    UpdateManifest manifest =
        crafted({QStringLiteral("dir:Kestrune.app/"), QStringLiteral("file:../outside/evil:x")});
    manifest.sha256 = QString(64, u'0');
    const auto before = snapshot(opt);

    EXPECT_TRUE(UpdateError::is(errorOf([&] { install(manifest); }), UpdateError::hashMismatch));
    EXPECT_EQ(snapshot(opt), before);
    EXPECT_FALSE(QFileInfo::exists(outside));
    EXPECT_EQ(terminated, 0);
}

TEST_F(InstallTest, RefusesAddressesOffTheUpdateHost) {
    UpdateManifest manifest = release();
    for (const QString& url :
         {QString(manifest.url).replace(QStringLiteral("https:"), QStringLiteral("http:")),
          QString(manifest.url).replace(QStringLiteral("localhost"), QStringLiteral("127.0.0.1")),
          QString(manifest.url).replace(QStringLiteral("https:"), QStringLiteral("HTTPS:"))}) {
        // The three addresses were built from the original url before the loop began, so
        // overwriting it here does not carry over.
        manifest.url = url;
        EXPECT_TRUE(UpdateError::is(errorOf([&] { install(manifest); }), UpdateError::badHost))
            << url.toStdString();
    }
    // The loop leaves its last address, the one with HTTPS in capitals, in the manifest. Both
    // parts are replaced: the scheme must be in small letters, the host need not be.
    manifest.url =
        manifest.url.replace(QStringLiteral("HTTPS://localhost"), QStringLiteral("https://LocalHost"));
    EXPECT_NO_THROW(install(manifest));  // the host differs in letter case only
}

TEST_F(InstallTest, RefusesArchivesThatReachOutsideTheirFolder) {
    const QString evil = outside + QStringLiteral("/evil");
    // The target folder exists so that an escaping write could succeed and be seen; without it the
    // write might fail just for the lack of a folder.
    QDir().mkpath(outside);
    // Entries are written as kind:path, followed by the content or link target where there is one.
    // In the chained cases d/up points to Kestrune.app. Read as text, the target d/up/.. of esc
    // stays at Kestrune.app/d; followed through the links it is Kestrune.app/.., the unpack folder
    // itself. A check of the text alone would let it pass.
    const struct {
        const char* what;
        QStringList entries;
    } cases[] = {
        {"dot-dot path", {"dir:Kestrune.app/", "file:Kestrune.app/../../outside/evil:x"}},
        {"absolute path", {"dir:Kestrune.app/", "file:" + evil + ":x"}},
        {"link out, then a file through it",
         {"dir:Kestrune.app/", "link:Kestrune.app/x:../../outside", "file:Kestrune.app/x/evil:x"}},
        {"absolute link", {"dir:Kestrune.app/", "link:Kestrune.app/x:" + outside}},
        {"link to the unpack folder", {"dir:Kestrune.app/", "link:Kestrune.app/x:.."}},
        {"link escaping through another link",
         {"dir:Kestrune.app/", "dir:Kestrune.app/d/", "link:Kestrune.app/d/up:..",
          "link:Kestrune.app/esc:d/up/.."}},
        {"file written through a chained link",
         {"dir:Kestrune.app/", "dir:Kestrune.app/d/", "link:Kestrune.app/d/up:..",
          "link:Kestrune.app/esc:d/up/..", "file:Kestrune.app/esc/outside/evil:x"}},
        {"device", {"dir:Kestrune.app/", "chr:Kestrune.app/dev"}},
        {"same file twice", {"dir:Kestrune.app/", "file:Kestrune.app/a:1", "file:Kestrune.app/a:2"}},
        {"no application folder", {"dir:Kestrune/", "file:Kestrune/bin:x"}},
        {"file at the top", {"file:Kestrune.app:x"}},
    };
    for (const auto& c : cases) {
        const auto before = snapshot(opt);
        const UpdateManifest manifest = crafted(c.entries);
        EXPECT_TRUE(UpdateError::is(errorOf([&] { install(manifest); }), UpdateError::unzip)) << c.what;
        EXPECT_FALSE(QFileInfo::exists(evil)) << c.what;
        EXPECT_EQ(entriesOf(outside), QStringList()) << c.what;
        EXPECT_EQ(snapshot(opt), before) << c.what;
    }
    EXPECT_EQ(terminated, 0);
}

TEST_F(InstallTest, RefusesBundlesNotSignedAsRequired) {
    const QString base = world.dir.path() + QStringLiteral("/bundles");
    // Each case spoils one thing in a bundle that was valid. The three re-signed ones carry a
    // proper signature that breaks one part of the requirement: key, identifier or team. The FIFO
    // has to be refused by its type, as opening it for reading would block with no writer.
    const struct {
        const char* what;
        std::function<void(const QString&)> spoil;
    } cases[] = {
        {"no signature",
         [](const QString& b) { QDir(b + QStringLiteral("/_CodeSignature")).removeRecursively(); }},
        {"signed with another key",
         [](const QString& b) { UpdateWorld::signBundle(b, QStringLiteral("other")); }},
        {"other identifier",
         [](const QString& b) {
             UpdateWorld::signBundle(b, QStringLiteral("codesign"), QStringLiteral("x.y"));
         }},
        {"other team",
         [](const QString& b) {
             UpdateWorld::signBundle(b, QStringLiteral("codesign"),
                                     QStringLiteral("de.halvorn-it.KestruneMac"),
                                     QStringLiteral("AAAAAAAAAA"));
         }},
        {"file altered",
         [](const QString& b) { test::writeAll(b + QStringLiteral("/bin/kestrune"), "#!/bin/sh\n"); }},
        {"file added", [](const QString& b) { test::writeAll(b + QStringLiteral("/bin/extra"), "x"); }},
        {"file removed",
         [](const QString& b) { QFile::remove(b + QStringLiteral("/bin/kestrune-fileprovider")); }},
        {"link retargeted",
         [](const QString& b) {
             // QFile::link does not replace an existing name, so the old link goes first.
             QFile::remove(b + QStringLiteral("/VERSION"));
             QFile::link(QStringLiteral("bin/kestrune"), b + QStringLiteral("/VERSION"));
         }},
        {"link added",
         [](const QString& b) { QFile::link(QStringLiteral("bin"), b + QStringLiteral("/more")); }},
        {"FIFO added",
         [](const QString& b) { ::mkfifo(QFile::encodeName(b + QStringLiteral("/fifo")), 0600); }},
        {"list altered",
         [](const QString& b) {
             const QString list = b + QStringLiteral("/_CodeSignature/files.json");
             // One letter of the team changes after signing, so the list neither matches its
             // signature nor names the required team.
             test::writeAll(list, test::readAll(list).replace("7RZKQ42MVB", "7RZKQ42MVC"));
         }},
    };
    const CodeRequirement requirement{world.settings().codeSigningKeyPem,
                                      QStringLiteral("de.halvorn-it.KestruneMac"),
                                      QStringLiteral("7RZKQ42MVB")};
    int n = 0;
    for (const auto& c : cases) {
        const QString bundle = UpdateWorld::makeBundle(base + QString::number(++n), QStringLiteral("2.0.0"));
        // The bundle must pass before it is spoilt; otherwise a fault in making it could pass for
        // the expected refusal. ++n gives each case a folder of its own.
        EXPECT_NO_THROW(verifyBundle(bundle, requirement)) << c.what;
        c.spoil(bundle);
        EXPECT_TRUE(UpdateError::is(errorOf([&] { verifyBundle(bundle, requirement); }),
                                    UpdateError::badCodeSignature))
            << c.what;
    }

    // Through the whole installation: the installed bundle stays as it was.
    const QString altered = UpdateWorld::makeBundle(base + QStringLiteral("-zip"), QStringLiteral("2.0.0"));
    // The change comes after signing but before zipping, so the hash in the manifest is right and
    // the signed file list has to find it.
    test::writeAll(altered + QStringLiteral("/bin/kestrune"), "#!/bin/sh\necho altered\n");
    const UpdateManifest manifest = decodeManifest(
        world.manifestFor(QStringLiteral("2.0.0"), world.publishZip(altered, QStringLiteral("a.zip"))));
    const auto before = snapshot(opt);
    EXPECT_TRUE(UpdateError::is(errorOf([&] { install(manifest); }), UpdateError::badCodeSignature));
    EXPECT_EQ(snapshot(opt), before);
    EXPECT_EQ(terminated, 0);
}

TEST_F(InstallTest, StopsOversizeDownloadsAtTheCap) {
    UpdateManifest endless = release();
    endless.url = world.server.url(QStringLiteral("/endless"));
    endless.size = 100'000;
    EXPECT_TRUE(UpdateError::is(errorOf([&] { install(endless); }), UpdateError::hashMismatch));

    // Without a size the fixed cap holds.
    endless.size.reset();
    UpdaterOptions capped = options();
    capped.settings.maxDownloadBytes = 1 << 20;
    EXPECT_TRUE(UpdateError::is(errorOf([&] { install(endless, capped); }), UpdateError::hashMismatch));

    // A length announced beyond the size stops the transfer before the body.
    UpdateManifest small = release();
    small.size = 10;
    EXPECT_TRUE(UpdateError::is(errorOf([&] { install(small); }), UpdateError::hashMismatch));
    EXPECT_EQ(entriesOf(opt), QStringList{QStringLiteral("Kestrune.app")});
}

TEST_F(InstallTest, NotWritableWithoutPackageNamesTheFolder) {
    // A program outside an application folder (the package install under /usr) cannot replace itself.
    const QString usrBin = world.dir.path() + QStringLiteral("/usr/bin");
    QDir().mkpath(usrBin);
    // release() offers no package, so there is nothing to fall back on and the error must name the
    // folder.
    const UpdateManifest manifest = release();
    const Error outsideBundle =
        errorOf([&] { install(manifest, options(usrBin + QStringLiteral("/kestrune"))); });
    // Comparing whole errors also covers the folder: here the one holding the executable, further
    // down opt, the parent of the bundle, because swapping the bundle means writing there.
    EXPECT_EQ(outsideBundle, UpdateError::make(UpdateError::notWritable, usrBin));

    // An application folder in a folder the user cannot write to. Root writes everywhere, so it gets a
    // read-only bind mount instead of permissions.
    const bool root = geteuid() == 0;
    if (root) {
        // The first mount makes opt a mount point of its own; the second turns it read-only
        // without touching the file system around it.
        test::runTool(QStringLiteral("mount"), {QStringLiteral("--bind"), opt, opt});
        test::runTool(QStringLiteral("mount"),
                      {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), opt});
    } else {
        ::chmod(QFile::encodeName(opt).constData(), 0555);
    }
    // The error is kept as a value so that the mount or the permissions are undone before anything
    // is compared, and the temporary folder can be deleted at the end.
    const Error readOnly = errorOf([&] { install(manifest); });
    if (root) {
        test::runTool(QStringLiteral("umount"), {opt});
    } else {
        ::chmod(QFile::encodeName(opt).constData(), 0755);
    }
    EXPECT_EQ(readOnly, UpdateError::make(UpdateError::notWritable, opt));
    EXPECT_EQ(test::readAll(installed + QStringLiteral("/share/kestrune/VERSION")), "1.0.0\n");
}

// The package way, with a stand-in `xdg-open` on PATH that records what it was asked to open.
class PackageTest : public InstallTest {
protected:
    QString fakeBin = world.dir.path() + QStringLiteral("/fakebin");
    QString opened = world.dir.path() + QStringLiteral("/opened");
    // Read while the fixture is built, before SetUp changes PATH. The environment belongs to the
    // whole process, so TearDown must put it back for later tests.
    QByteArray savedPath = qgetenv("PATH");
    // It begins like a Debian package, an ar archive whose first member is debian-binary, but
    // holds filler and could not be installed. The tests need its bytes, hash and signature.
    QByteArray deb = QByteArray("!<arch>\ndebian-binary   ") + QByteArray(5000, 'd');

    void SetUp() override {
        // The copy is made under a .part name and then renamed, so opened appears complete or not
        // at all. The tests read it as soon as it exists.
        test::writeAll(fakeBin + QStringLiteral("/xdg-open"),
                       "#!/bin/sh\ncp \"$1\" \"" + QFile::encodeName(opened) + ".part\" && mv \"" +
                           QFile::encodeName(opened) + ".part\" \"" + QFile::encodeName(opened) + "\"\n");
        QFile::setPermissions(fakeBin + QStringLiteral("/xdg-open"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The recording script's folder comes first so that it wins over an installed xdg-open;
        // the others supply cp and mv for the script.
        qputenv("PATH", QFile::encodeName(fakeBin) + ":/usr/bin:/bin");
    }
    void TearDown() override { qputenv("PATH", savedPath); }

    // A manifest offering `deb` with a signature by `key` naming `identity`.
    UpdateManifest withPackage(
        const QString& key = QStringLiteral("package"),
        const QString& identity = QStringLiteral("Developer ID Installer: Halvorn IT (7RZKQ42MVB)")) {
        UpdateManifest manifest = release();
        const QString path = world.web + QStringLiteral("/kestrune_2.0.0_amd64.deb");
        test::writeAll(path, deb);
        // The name needs its test:: because the fixture's own release() would hide it. Each call
        // writes package and signature anew, so a case that removed or replaced them does not
        // affect the next.
        test::release({QStringLiteral("sign-package"), path, QStringLiteral("--key"),
                       test::TestKeys::get().privateKey(key), QStringLiteral("--identity"), identity,
                       QStringLiteral("--out"), path + QStringLiteral(".sig")});
        manifest.pkgUrl = world.server.url(QStringLiteral("/kestrune_2.0.0_amd64.deb"));
        manifest.pkgSha256 = sha256Hex(deb).toUpper();
        return manifest;
    }
    UpdaterOptions notWritable() { return options(world.dir.path() + QStringLiteral("/usr/bin/kestrune")); }
};

TEST_F(PackageTest, OpensTheVerifiedPackageWhenTheAppCannotReplaceItself) {
    LogLines log;
    install(withPackage(), notWritable());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(opened); }, 10'000));
    EXPECT_EQ(test::readAll(opened), deb);
    EXPECT_TRUE(
        log.lines.contains(QStringLiteral("Update 2.0.0: Installer geöffnet (App nicht beschreibbar)")));
    EXPECT_EQ(terminated, 0);
    EXPECT_EQ(test::readAll(installed + QStringLiteral("/share/kestrune/VERSION")), "1.0.0\n");
}

TEST_F(PackageTest, RefusesPackagesNotSignedByTheMaker) {
    // A package address without a hash is refused as badHost, the same case as an address without
    // HTTPS.
    const struct {
        const char* what;
        std::function<UpdateManifest()> manifest;
        UpdateError::Case expected;
    } cases[] = {
        {"another identity",
         [&] {
             return withPackage(QStringLiteral("package"),
                                QStringLiteral("Developer ID Installer: Other (1234567890)"));
         },
         UpdateError::badCodeSignature},
        {"another key", [&] { return withPackage(QStringLiteral("other")); }, UpdateError::badCodeSignature},
        {"no signature file",
         [&] {
             UpdateManifest m = withPackage();
             QFile::remove(world.web + QStringLiteral("/kestrune_2.0.0_amd64.deb.sig"));
             return m;
         },
         UpdateError::badCodeSignature},
        {"wrong hash",
         [&] {
             UpdateManifest m = withPackage();
             m.pkgSha256 = QString(64, u'a');
             return m;
         },
         UpdateError::hashMismatch},
        {"no hash",
         [&] {
             UpdateManifest m = withPackage();
             m.pkgSha256.reset();
             return m;
         },
         UpdateError::badHost},
        {"plain HTTP",
         [&] {
             UpdateManifest m = withPackage();
             m.pkgUrl = m.pkgUrl->replace(QStringLiteral("https:"), QStringLiteral("http:"));
             return m;
         },
         UpdateError::badHost},
    };
    for (const auto& c : cases) {
        const UpdateManifest manifest = c.manifest();
        EXPECT_TRUE(UpdateError::is(errorOf([&] { install(manifest, notWritable()); }), c.expected))
            << c.what;
    }
    // A wrongly started opener would need a moment to leave its file; checking at once could miss
    // it.
    QTest::qWait(200);
    EXPECT_FALSE(QFile::exists(opened));
}

TEST_F(PackageTest, RefusesReleasesThatAreNotNewerThanTheRunningOne) {
    // The running version is 1.0.0; versions are compared as Debian compares package versions.
    for (const char* version : {"0.9.0", "1.0.0", "1.0", "0:1.0.0", "1.0.0~rc1", "1.0.0-0"}) {
        // How the less obvious ones compare with 1.0.0: 1.0 is shorter and sorts lower, 0: is the
        // epoch a version has anyway, ~rc1 sorts before the plain version, and revision -0 counts
        // as no revision.
        UpdateManifest manifest = withPackage();
        manifest.version = QString::fromLatin1(version);
        const Error error = errorOf([&] {
            // installPackage is called directly, so the version check is shown to hold there and
            // not just on the path through installUpdate.
            Updater updater(notWritable());
            test::await(updater.installPackage(manifest));
        });
        EXPECT_TRUE(UpdateError::is(error, UpdateError::notNewer)) << version;
        EXPECT_EQ(error.description(),
                  QStringLiteral("Die angebotene Version %1 ist nicht neuer als die installierte (1.0.0).")
                      .arg(QString::fromLatin1(version)));
        // The in-place way refuses it too, before anything is downloaded.
        EXPECT_TRUE(UpdateError::is(errorOf([&] { install(manifest); }), UpdateError::notNewer)) << version;
    }
    QTest::qWait(200);
    EXPECT_FALSE(QFile::exists(opened));

    // A Debian revision of the running version is newer.
    UpdateManifest manifest = withPackage();
    manifest.version = QStringLiteral("1.0.0-1");
    install(manifest, notWritable());
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(opened); }, 10'000));
}

TEST_F(PackageTest, NamesTheFileAndTheCommandWithoutAnInstaller) {
    const UpdateManifest manifest = withPackage();
    // The manifest is made before PATH changes because signing runs a tool. With no xdg-open to be
    // found, the package cannot be opened; TearDown restores PATH.
    qputenv("PATH", QFile::encodeName(world.dir.path() + QStringLiteral("/empty")));
    const Error error = errorOf([&] {
        Updater updater(notWritable());
        test::await(updater.installPackage(manifest));
    });
    EXPECT_TRUE(error.inDomain(ErrorDomain::kProcess)) << error.description().toStdString();
    // The name is made from the version, not taken from the address, which ends in
    // kestrune_2.0.0_amd64.deb.
    EXPECT_TRUE(error.description().contains(QStringLiteral("Kestrune-2.0.0.deb")))
        << error.description().toStdString();
    EXPECT_TRUE(error.description().contains(QStringLiteral("sudo apt install")))
        << error.description().toStdString();
}

}  // namespace
}  // namespace kestrune::updater
