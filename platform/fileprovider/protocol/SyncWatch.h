#pragma once

#include "platform/fileprovider/protocol/SyncReport.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace kestrune::fp {

// Main-thread only. The application's side of a drive's "watch" (see DomainControlServer): one connection
// to the drive's control socket over which the drive sends its report of unsent edits at once and again
// whenever it changes. A drive that is not running, stops or restarts is tried again every kRetry; each
// new connection starts with a fresh report.
class SyncWatch : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRetry{2000};

    // Connects at once; `socketPath` is the drive's control socket (domainSocketPath).
    explicit SyncWatch(QString socketPath, QObject* parent = nullptr);
    ~SyncWatch() override;

    // Whether the drive is connected and its first report has come.
    bool isWatching() const;

Q_SIGNALS:
    // The drive's report, the first one and each changed one.
    void reported(const fp::SyncReport& report);
    // The connection ended (the drive stopped); it is tried again.
    void lost();

private:
    void connectNow();
    void readLines();

    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace kestrune::fp
