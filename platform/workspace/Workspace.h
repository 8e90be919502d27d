#pragma once

#include <QObject>
#include <QUrl>

namespace kestrune {

// Main-thread only. The desktop's workspace: opens URLs and folders with the user's handlers (xdg-open via
// QDesktopServices) and reports each wake from sleep (logind's PrepareForSleep(false) on the system bus).
class Workspace : public QObject {
    Q_OBJECT
public:
    explicit Workspace(QObject* parent = nullptr);

    // Hands the URL to the desktop. Returns whether a handler took it; callers may ignore the result.
    bool open(const QUrl& url);

    // Starts listening for wake-ups once; later calls do nothing. Without a system bus (containers, CI) no
    // wake is ever reported and nothing fails.
    void watchWake();
    bool isWatchingWake() const { return watching_; }

public Q_SLOTS:
    // logind sends true before sleeping and false after waking; only the latter is a wake.
    void prepareForSleep(bool sleeping);

Q_SIGNALS:
    void didWake();

private:
    bool watching_ = false;
};

}  // namespace kestrune
