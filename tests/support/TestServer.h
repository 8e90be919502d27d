#pragma once

#include "tests/support/ChildProcess.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kestrune::test {

// Main-thread only. A real kestrune-server on a free loopback port, over HTTPS with the test CA, serving
// share folders in a fresh temporary folder. Its control endpoints inject faults and locks and count
// requests.
//
// Default world: users anna/anna-pw and bernd/bernd-pw; shares "Projekte" (read-write: anna, bernd),
// "Archiv" (read-only: anna) and "Privat" (read-write: bernd); no tunnels; control on.
class TestServer {
public:
    static constexpr auto kUser = "anna";
    static constexpr auto kPassword = "anna-pw";
    static constexpr auto kOtherUser = "bernd";
    static constexpr auto kOtherPassword = "bernd-pw";

    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The configuration written at start(); change it before. Share paths are relative to rootPath().
    QJsonObject& config();
    // Starts the server and waits for it to listen. Throws std::runtime_error (with the server's error
    // output) when it does not come up.
    void start();
    void stop();  // SIGTERM, then waits (kills after 10 s)
    bool isRunning() const;
    // How the last stop() found the server ending: its exit status, or -1 when it crashed or had to be
    // killed.
    int lastExitCode() const { return lastExitCode_; }

    QString url() const;  // "https://localhost:PORT"
    quint16 port() const { return port_; }
    qint64 pid() const;
    // Files the server has open that have no name (uploads being written) in `folder`, as /proc shows them.
    int unnamedFilesIn(const QString& folder) const;
    QString rootPath() const;                       // the temporary folder holding config and shares
    QString sharePath(const QString& share) const;  // the share's folder on disk

    // Control endpoints (see kestrune-server): each call waits for the server's answer and throws
    // std::runtime_error when it fails.
    void setFaults(const QJsonArray& faults);
    void clearFaults();
    void setLocks(const QStringList& sharePaths);
    // Requests seen since start or the last reset whose "METHOD /decoded/path" starts with the prefix
    // (all of them for an empty prefix). Control requests are not counted.
    int requestCount(const QString& methodAndPathPrefix = {});
    void resetRequestCount();
    // TLS connections accepted since start or the last reset, and how many of them resumed an earlier TLS
    // session. Every control call opens a connection of its own, the one asking here included.
    struct Connections {
        int accepted = 0;
        int resumed = 0;
    };
    Connections connections();

private:
    QByteArray control(const QByteArray& method, const QString& path, const QByteArray& body = {});

    std::unique_ptr<QTemporaryDir> root_;
    QJsonObject config_;
    std::unique_ptr<ChildProcess> process_;
    quint16 port_ = 0;
    int lastExitCode_ = 0;
};

// A loopback port nobody listened on a moment ago: for a peer started next, or for connections that are
// refused.
quint16 freeLoopbackPort();

}  // namespace kestrune::test
