#pragma once

#include "app/updater/UpdateSettings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <stdexcept>

namespace kestrune::test {

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.toStdString());
    }
    return f.readAll();
}

inline void writeAll(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

// Runs a command to its end; throws with its error output when it fails.
inline QByteArray runTool(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10'000)) {
        throw std::runtime_error("cannot start " + program.toStdString());
    }
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(120'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        throw std::runtime_error((program + u' ' + args.join(u' ')).toStdString() + ": " +
                                 p.readAllStandardError().toStdString());
    }
    return p.readAllStandardOutput();
}

inline QString releaseTool() {
    return QStringLiteral(KESTRUNE_SOURCE_DIR "/scripts/release-tool.py");
}

inline QByteArray release(const QStringList& args) {
    return runTool(QStringLiteral("python3"), QStringList{releaseTool()} + args);
}

// Key pairs made once per test process with the openssl command: the private halves sign test releases, the
// public halves go into the settings under test. Nothing of them outlives the test session's folder.
struct TestKeys {
    QString folder;
    QString privateKey(const QString& name) const { return folder + u'/' + name + QStringLiteral(".key"); }
    QByteArray publicPem(const QString& name) const {
        return readAll(folder + u'/' + name + QStringLiteral(".pub"));
    }

    static const TestKeys& get() {
        static TestKeys keys = [] {
            static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kestrune-keys-XXXXXX"));
            TestKeys k{dir.path()};
            for (const char* name : {"update", "codesign", "package", "other"}) {
                const QString key = k.privateKey(QLatin1String(name));
                runTool(QStringLiteral("openssl"), {QStringLiteral("ecparam"), QStringLiteral("-genkey"),
                                                    QStringLiteral("-name"), QStringLiteral("prime256v1"),
                                                    QStringLiteral("-noout"), QStringLiteral("-out"), key});
                runTool(
                    QStringLiteral("openssl"),
                    {QStringLiteral("ec"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
                     QStringLiteral("-out"), k.folder + u'/' + QLatin1String(name) + QStringLiteral(".pub")});
            }
            // A key on another curve, which the updater must never accept.
            const QString p384 = k.privateKey(QStringLiteral("p384"));
            runTool(QStringLiteral("openssl"),
                    {QStringLiteral("ecparam"), QStringLiteral("-genkey"), QStringLiteral("-name"),
                     QStringLiteral("secp384r1"), QStringLiteral("-noout"), QStringLiteral("-out"), p384});
            runTool(QStringLiteral("openssl"),
                    {QStringLiteral("ec"), QStringLiteral("-in"), p384, QStringLiteral("-pubout"),
                     QStringLiteral("-out"), k.folder + QStringLiteral("/p384.pub")});
            return k;
        }();
        return keys;
    }
};

// The text of a signature file (Base64 and a line break) for `data`, signed with the named test key.
inline QByteArray signatureFile(const QByteArray& data, const QString& keyName) {
    const TestKeys& keys = TestKeys::get();
    QTemporaryDir dir;
    writeAll(dir.path() + QStringLiteral("/data"), data);
    release({QStringLiteral("sign"), dir.path() + QStringLiteral("/data"), QStringLiteral("--key"),
             keys.privateKey(keyName), QStringLiteral("--out"), dir.path() + QStringLiteral("/data.sig")});
    return readAll(dir.path() + QStringLiteral("/data.sig"));
}

// A small HTTPS file server (python3, the test CA's certificate) on a free loopback port, serving `root`.
class UpdateServer {
public:
    explicit UpdateServer(const QString& root) : root_(root) {
        QDir().mkpath(root);
        const QString pki = qEnvironmentVariable("KESTRUNE_TEST_PKI");
        const QString portFile = root + QStringLiteral("/../port");
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("python3"),
                       {QStringLiteral(KESTRUNE_SOURCE_DIR "/tests/updater/serve.py"), root,
                        pki + QStringLiteral("/server.pem"), pki + QStringLiteral("/server.key"), portFile});
        if (!QTest::qWaitFor([&] { return QFile::exists(portFile); }, 15'000)) {
            throw std::runtime_error("update test server did not start");
        }
        port_ = readAll(portFile).toInt();
    }
    ~UpdateServer() {
        process_.kill();
        process_.waitForFinished(5'000);
    }
    int port() const { return port_; }
    QString base() const { return QStringLiteral("https://localhost:%1").arg(port_); }
    QString url(const QString& path) const { return base() + path; }
    // "path<TAB>user agent" per request, in order.
    QStringList requests() const {
        QFile f(root_ + QStringLiteral("/../requests.log"));
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    QString root_;
    QProcess process_;
    int port_ = 0;
};

inline constexpr const char* kManifestPath = "/kestrune/client-macos/stable.json";

// A temporary world for one test: a served web folder and settings that trust the test keys.
struct UpdateWorld {
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/kestrune-update-XXXXXX")};
    QString web = dir.path() + QStringLiteral("/web");
    UpdateServer server{web};

    updater::UpdateSettings settings() const {
        const TestKeys& keys = TestKeys::get();
        updater::UpdateSettings s;
        s.updateHost = server.base();
        s.manifestPath = QString::fromLatin1(kManifestPath);
        s.channel = QStringLiteral("client-macos");
        s.updateKeyPem = keys.publicPem(QStringLiteral("update"));
        s.codeSigningKeyPem = keys.publicPem(QStringLiteral("codesign"));
        s.packageKeyPem = keys.publicPem(QStringLiteral("package"));
        s.installerIdentity = QStringLiteral("Developer ID Installer: Halvorn IT (7RZKQ42MVB)");
        s.bundleIdentifier = QStringLiteral("de.halvorn-it.KestruneMac");
        s.teamIdentifier = QStringLiteral("7RZKQ42MVB");
        s.productVersion = QStringLiteral("1.0.0");
        return s;
    }

    // Publishes a manifest body and, unless `signer` is empty, its signature file.
    void publishManifest(const QByteArray& body, const QString& signer = QStringLiteral("update")) const {
        writeAll(web + QLatin1String(kManifestPath), body);
        QFile::remove(web + QLatin1String(kManifestPath) + QStringLiteral(".sig"));
        if (!signer.isEmpty()) {
            writeAll(web + QLatin1String(kManifestPath) + QStringLiteral(".sig"),
                     signatureFile(body, signer));
        }
    }

    // An application folder "Kestrune.app" below `parent` whose bin/kestrune writes its version into the file
    // named by KESTRUNE_UPDATE_TEST_MARK; signed with the code-signing test key unless `sign` is false.
    static QString makeBundle(const QString& parent, const QString& version, bool sign = true,
                              const QString& identifier = QStringLiteral("de.halvorn-it.KestruneMac")) {
        const QString bundle = parent + QStringLiteral("/Kestrune.app");
        writeAll(bundle + QStringLiteral("/bin/kestrune"),
                 "#!/bin/sh\necho " + version.toUtf8() + " > \"$KESTRUNE_UPDATE_TEST_MARK\"\n");
        QFile::setPermissions(bundle + QStringLiteral("/bin/kestrune"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeAll(bundle + QStringLiteral("/bin/kestrune-fileprovider"), "drive " + version.toUtf8() + "\n");
        writeAll(bundle + QStringLiteral("/share/kestrune/VERSION"), version.toUtf8() + "\n");
        QFile::link(QStringLiteral("share/kestrune/VERSION"), bundle + QStringLiteral("/VERSION"));
        if (sign) {
            signBundle(bundle, QStringLiteral("codesign"), identifier);
        }
        return bundle;
    }

    static void signBundle(const QString& bundle, const QString& keyName,
                           const QString& identifier = QStringLiteral("de.halvorn-it.KestruneMac"),
                           const QString& team = QStringLiteral("7RZKQ42MVB")) {
        release({QStringLiteral("sign-bundle"), bundle, QStringLiteral("--key"),
                 TestKeys::get().privateKey(keyName), QStringLiteral("--identifier"), identifier,
                 QStringLiteral("--team"), team});
    }

    // Zips a bundle into the web folder; returns the archive's path there.
    QString publishZip(const QString& bundle, const QString& name) const {
        const QString zip = web + u'/' + name;
        release({QStringLiteral("zip"), bundle, zip});
        return zip;
    }

    // A manifest for `version` whose archive is `zip` (published under its file name).
    QByteArray manifestFor(const QString& version, const QString& zip) const {
        QTemporaryDir tmp;
        const QString out = tmp.path() + QStringLiteral("/stable.json");
        release({QStringLiteral("manifest"), QStringLiteral("--version"), version, QStringLiteral("--url"),
                 server.url(u'/' + QFileInfo(zip).fileName()), QStringLiteral("--zip"), zip,
                 QStringLiteral("--out"), out});
        return readAll(out);
    }
};

}  // namespace kestrune::test
