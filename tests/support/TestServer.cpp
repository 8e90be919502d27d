/*
 * Runs a real server process for a test and steers it over HTTPS. The constructor puts a
 * configuration and share folders into a temporary root, start() writes the configuration,
 * launches the process and reads the port from its output, and the control methods need the server
 * to be running. stop() ends the process but keeps root and configuration, so a later start()
 * serves the same data. The system may then pick another port, so url() has to be asked again
 * after a restart.
 */
#include "tests/support/TestServer.h"

#include "tests/support/RunUntil.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <stdexcept>

namespace kestrune::test {

namespace {

// The environment variable wins over the folder compiled in. With neither, the path starts at the
// file system root.
QString serverBinary() {
    QString dir = qEnvironmentVariable("KESTRUNE_BINARY_DIR");
#ifdef KESTRUNE_BINARY_DIR
    if (dir.isEmpty()) {
        dir = QStringLiteral(KESTRUNE_BINARY_DIR);
    }
#endif
    return dir + QStringLiteral("/server/kestrune-server");
}

// The path stays relative, such as "shares/Archiv"; sharePath() resolves it against the temporary
// root.
QJsonObject share(const QString& name, bool readOnly, const QStringList& users) {
    return QJsonObject{{"name", name},
                       {"path", "shares/" + name},
                       {"readOnly", readOnly},
                       {"description", "Freigabe " + name},
                       {"users", QJsonArray::fromStringList(users)}};
}

[[noreturn]] void fail(const QString& what) {
    throw std::runtime_error(what.toStdString());
}

}  // namespace

TestServer::TestServer() {
    const QString base = qEnvironmentVariable("KESTRUNE_TEST_ROOT");
    // QTemporaryDir replaces the X's with a unique suffix but does not create the parent, so a
    // given base folder must already exist.
    root_ = base.isEmpty() ? std::make_unique<QTemporaryDir>()
                           : std::make_unique<QTemporaryDir>(base + QStringLiteral("/server-XXXXXX"));
    if (!root_->isValid()) {
        fail(QStringLiteral("cannot create a temporary folder: ") + root_->errorString());
    }
    const QString pki = qEnvironmentVariable("KESTRUNE_TEST_PKI");
    // Port 0 lets the system choose a free port, so several servers can run side by side; start()
    // learns the number.
    config_ = QJsonObject{
        {"product",
         QJsonObject{{"name", "Kestrune Server"}, {"version", "1.0.0"}, {"licensedTo", "Muster GmbH"}}},
        {"listen", QJsonObject{{"address", "127.0.0.1"}, {"port", 0}}},
        {"tls", QJsonObject{{"certificate", pki + "/server.pem"}, {"key", pki + "/server.key"}}},
        {"users", QJsonArray{QJsonObject{{"name", kUser}, {"password", kPassword}},
                             QJsonObject{{"name", kOtherUser}, {"password", kOtherPassword}}}},
        {"shares", QJsonArray{share("Projekte", false, {kUser, kOtherUser}), share("Archiv", true, {kUser}),
                              share("Privat", false, {kOtherUser})}},
        {"tunnels", QJsonObject{}},
        {"control", true},
    };
    // Made here rather than in start(), so a test can put files into the default shares before the
    // server runs.
    for (const char* name : {"Projekte", "Archiv", "Privat"}) {
        QDir(root_->path()).mkpath(QStringLiteral("shares/") + QLatin1String(name));
    }
}

TestServer::~TestServer() {
    // Runs before the members are destroyed, so the server has ended when its temporary folder is
    // deleted.
    stop();
}

QJsonObject& TestServer::config() {
    return config_;
}

QString TestServer::rootPath() const {
    return root_->path();
}

QString TestServer::sharePath(const QString& name) const {
    // The first share with the name wins. An absolute path is taken as it is, and an unknown name
    // gives a null string.
    for (const auto& v : config_.value("shares").toArray()) {
        const QJsonObject s = v.toObject();
        if (s.value("name").toString() == name) {
            const QString path = s.value("path").toString();
            return QDir::isAbsolutePath(path) ? path : QDir(root_->path()).filePath(path);
        }
    }
    return {};
}

void TestServer::start() {
    // A running server keeps the configuration it was started with; changes need stop() first.
    if (isRunning()) {
        return;
    }
    // Folders of shares added to the configuration exist before the server checks them.
    for (const auto& v : config_.value("shares").toArray()) {
        QDir().mkpath(sharePath(v.toObject().value("name").toString()));
    }
    const QString configFile = QDir(root_->path()).filePath("config.json");
    QFile f(configFile);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(QJsonDocument(config_).toJson()) < 0) {
        fail(QStringLiteral("cannot write ") + configFile);
    }
    // Closing flushes QFile's buffer. The child opens the file by name and could otherwise read an
    // incomplete configuration.
    f.close();

    process_ = std::make_unique<ChildProcess>();
    try {
        // Its error output goes straight to the test's, where a failing test shows it.
        process_->start(serverBinary(), {QStringLiteral("--config"), configFile},
                        ChildProcess::Options::capturingStdout());
    } catch (const std::runtime_error& e) {
        // Without this a failed launch would leave a process object behind for pid() and stop() to
        // use.
        process_.reset();
        fail(QString::fromLocal8Bit(e.what()));
    }
    QByteArray out;
    const QByteArray marker = "kestrune-server listening on https://";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!out.contains('\n') && std::chrono::steady_clock::now() < deadline) {
        // Sampled before the wait: when the process ends during it, the loop goes round once more
        // and still collects the last output.
        const bool running = process_->isRunning();
        process_->waitForOutput(std::chrono::milliseconds(500));
        out = process_->output();
        if (!running) {
            break;
        }
    }
    const int at = out.indexOf(marker);
    // The newline matters because a partial line could end in the middle of the port number.
    if (at < 0 || !out.contains('\n')) {
        process_->kill();
        process_->waitForFinished(std::chrono::seconds(5));
        process_.reset();
        fail(QStringLiteral("kestrune-server did not start (its error output is above): ") +
             QString::fromUtf8(out));
    }
    const QByteArray line = out.mid(at + marker.size()).split('\n').first().trimmed();
    port_ = static_cast<quint16>(line.mid(line.lastIndexOf(':') + 1).toUInt());
}

void TestServer::stop() {
    // With no process the exit code of the previous stop() stays as it was.
    if (!process_) {
        return;
    }
    // Replaced only by a normal exit within ten seconds of terminate(); a server that had already
    // ended by itself also leaves -1.
    lastExitCode_ = -1;
    if (process_->isRunning()) {
        process_->terminate();
        if (!process_->waitForFinished(std::chrono::seconds(10))) {
            process_->kill();
            process_->waitForFinished(std::chrono::seconds(5));
        } else if (process_->exitedNormally()) {
            lastExitCode_ = process_->exitCode();
        }
    }
    process_.reset();
}

bool TestServer::isRunning() const {
    return process_ && process_->isRunning();
}

QString TestServer::url() const {
    // The port outlives stop(), so this still gives the last address then; before the first start
    // the port is 0.
    return QStringLiteral("https://localhost:%1").arg(port_);
}

qint64 TestServer::pid() const {
    return process_ ? process_->pid() : 0;
}

int TestServer::unnamedFilesIn(const QString& folder) const {
    // An O_TMPFILE file shows as "<folder>/#<inode> (deleted)".
    const QString prefix = QFileInfo(folder).canonicalFilePath() + QStringLiteral("/#");
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid());
    int count = 0;
    // The link targets no longer exist under their names, and QDir lists such dangling links only
    // with QDir::System. Without a process the pid is 0, there is no such folder, and the count is
    // 0.
    for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds + u'/' + fd);
        if (target.startsWith(prefix) && target.endsWith(QStringLiteral(" (deleted)"))) {
            ++count;
        }
    }
    return count;
}

QByteArray TestServer::control(const QByteArray& method, const QString& path, const QByteArray& body) {
    if (!isRunning()) {
        fail(QStringLiteral("the test server is not running"));
    }
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(url() + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    // Looked at whenever the loop is about to sleep rather than through a connection to the reply: Qt's
    // network thread freed that connection's slot object after the loop had called it, ordered by Qt's own
    // atomics, which ThreadSanitizer cannot see.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(15000);
    runUntil([&] { return reply->isFinished() || !deadline.isActive(); });
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = reply->readAll();
    // An unfinished reply still reports NoError, so a timeout shows only in isFinished(). HTTP
    // error statuses arrive through error().
    const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
    const QString error = reply->errorString();
    delete reply;
    if (!ok) {
        fail(QStringLiteral("control %1 %2 failed (%3): %4 %5")
                 .arg(QString::fromLatin1(method), path)
                 .arg(status)
                 .arg(error, QString::fromUtf8(answer)));
    }
    return answer;
}

void TestServer::setFaults(const QJsonArray& faults) {
    control("POST", "/_control/faults", QJsonDocument(QJsonObject{{"faults", faults}}).toJson());
}

void TestServer::clearFaults() {
    // There is no separate request for clearing; an empty list goes to the same endpoint.
    setFaults({});
}

void TestServer::setLocks(const QStringList& sharePaths) {
    control("POST", "/_control/locks",
            QJsonDocument(QJsonObject{{"locks", QJsonArray::fromStringList(sharePaths)}}).toJson());
}

TestServer::Connections TestServer::connections() {
    const QJsonObject counts = QJsonDocument::fromJson(control("GET", "/_control/requests")).object();
    // Both numbers come from one answer, so they belong to the same moment. An absent key counts
    // as 0.
    return {counts.value("connections").toInt(), counts.value("resumedConnections").toInt()};
}

int TestServer::requestCount(const QString& prefix) {
    const QJsonObject counts = QJsonDocument::fromJson(control("GET", "/_control/requests")).object();
    if (prefix.isEmpty()) {
        return counts.value("total").toInt();
    }
    int n = 0;
    // With "GET /api/tunnels" at 2 and "GET /api/tunnels/x" at 1, the prefix "GET /api/tunnels"
    // gives 3.
    const QJsonObject byPath = counts.value("byPath").toObject();
    for (auto it = byPath.begin(); it != byPath.end(); ++it) {
        if (it.key().startsWith(prefix)) {
            n += it.value().toInt();
        }
    }
    return n;
}

void TestServer::resetRequestCount() {
    control("POST", "/_control/requests/reset");
}

quint16 freeLoopbackPort() {
    // The probe closes on return, which frees the port for the caller but does not reserve it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

}  // namespace kestrune::test
