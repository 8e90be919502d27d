#pragma once

#include "platform/fileprovider/protocol/DriveSettings.h"
#include "platform/fileprovider/protocol/SyncReport.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QLocalSocket;

namespace kestrune::fp {

// Main-thread only. The control socket of one domain's process (kestrune-fileprovider): a per-user Unix
// socket in a 0700 folder through which the application sends its signals. Peers of another uid are
// refused (SO_PEERCRED). One JSON line per request and per reply:
//   {"op":"signalWorkingSet"} → workingSetSignalled()     {"op":"signalErrorResolved"} → errorResolved()
//   {"op":"stop"}             → stopRequested()           {"op":"status"} → {"ok":true,"mounted":…,"mount":…,
//                                                                          "sync":{…}}
//   {"op":"watch"}            → the status reply at once, then another on the same connection whenever the
//                               drive's report of unsent edits has changed (the application's tray follows
//                               uploads this way instead of asking over and over); other requests on that
//                               connection are still answered.
//   {"op":"configure","settings":{"uploadsPaused":…,"cacheLimitMb":…}} → configured(settings); settings that
//                               are not readable are refused.
// Every other reply is {"ok":true} or {"ok":false,"error":"…"}. Signals are emitted after the reply is
// queued, so a handler that quits the process does not cut the answer off.
class DomainControlServer : public QObject {
    Q_OBJECT

public:
    explicit DomainControlServer(QString socketPath, QObject* parent = nullptr);
    // Stops listening and removes the socket file.
    ~DomainControlServer() override;

    // Creates the socket's folder (0700, must belong to this user), replaces a stale socket file left by a
    // crashed process and listens. Throws Error, also when another live process serves the same path.
    void listen();
    // What status requests report.
    void setMountState(bool mounted, const QString& mountPath);
    // What status requests report of the drive's unsent edits (as "sync"), asked at each request so that a
    // running upload's progress is current.
    void setSyncSource(std::function<SyncReport()> source);
    // The report may have changed (an edit recorded, an upload started, failed or done): watchers get it
    // within a turn of the event loop if it differs from what they got last. While any watcher is
    // connected the report is also looked at every kWatchPoll, which carries a running upload's progress.
    void syncChanged();
    static constexpr std::chrono::milliseconds kWatchPoll{1000};

    QString socketPath() const;

signals:
    void workingSetSignalled();
    void errorResolved();
    void stopRequested();
    void configured(const fp::DriveSettings& settings);

private:
    void accept(QLocalSocket* socket);
    void serve(QLocalSocket* socket);
    // Sends the current report to the watchers when it differs from the last one sent.
    void pushSync();

    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace kestrune::fp
