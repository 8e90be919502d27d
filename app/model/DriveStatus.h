#pragma once

#include "app/model/ConflictNotices.h"
#include "app/model/DomainService.h"
#include "app/model/Session.h"
#include "base/Clock.h"
#include "platform/fileprovider/protocol/DriveSettings.h"
#include "platform/fileprovider/protocol/SyncReport.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace kestrune {

class Workspace;
namespace desktop {
class Notifications;
}

// Main-thread only. The signed-in account's drive as the application sees it: the edits its process has not
// sent yet (summed, and the recent transfers seen in its reports), what signing out would cost, the folder
// where it is mounted with its file-manager bookmark, and why that folder could not be shown. Every
// assignment to an observable field emits its signal and `changed()`.
class DriveStatus : public QObject {
    Q_OBJECT
public:
    // What the drives report of edits the server has not accepted yet.
    struct SyncSummary {
        int pending = 0;
        qint64 bytesLeft = 0;
        QStringList failed;         // names of files whose last upload failed
        bool paused = false;        // a drive holds its uploads (the user's choice)
        fp::OfflineReport offline;  // what the drives keep offline, summed
        friend bool operator==(const SyncSummary&, const SyncSummary&) = default;
    };

    // One file the drive sent (or is sending) to the server, as the app saw it in the drive's reports.
    struct Transfer {
        enum class Status { waiting, sending, failed, done };
        QString name;
        qint64 size = 0;
        Status status = Status::waiting;
        QString error;   // the server's or the network's reason while failed
        QDateTime time;  // when the status was last seen to change
        friend bool operator==(const Transfer&, const Transfer&) = default;
    };
    static constexpr int kRecentTransfers = 20;

    // What signing out now would cost: edits the server has not accepted and files open in the drives.
    struct SignOutRisk {
        int unsent = 0;
        QStringList openFiles;
        bool any() const { return unsent > 0 || !openFiles.isEmpty(); }
        // German, one sentence per kind of risk.
        QString description() const;
    };

    // `notifications` may be null (none are sent). All references must outlive the drive status.
    DriveStatus(Session& session, DomainService& domains, Workspace& workspace, const Clock& clock,
                desktop::Notifications* notifications, QString settingsFile, TaskSpawner spawn,
                QObject* parent = nullptr);

    const SyncSummary& sync() const { return sync_; }
    // The latest first, at most kRecentTransfers: the files the drives still owe the server (waiting,
    // sending, failed) and the uploads they finished last (their processes keep the last few).
    const QList<Transfer>& recentTransfers() const { return recentTransfers_; }
    // Conflicts with other people's changes the drives reported (last 24 h), updated by refreshSync().
    const ConflictNotices& conflicts() const { return conflicts_; }
    // The folder where the signed-in account's drive is mounted, once the drive has told it.
    const std::optional<QString>& driveFolder() const { return driveFolder_; }
    // Why the drive's folder could not be shown (no file manager could be started); cleared by the next
    // successful opening.
    const std::optional<QString>& desktopMessage() const { return desktopMessage_; }

    // Asks every domain's drive for its unsent edits (a drive that does not answer has none to report) and
    // stores the sum in sync().
    QCoro::Task<SyncSummary> refreshSync();
    QCoro::Task<SignOutRisk> signOutRisk();
    // Asks the drive to report its changes.
    void signalWorkingSet();
    // Shows the drive's folder in the file manager; when none can be started, desktopMessage() says so.
    void openInFinder();
    // Asks the drive for its folder and stores it in driveFolder(); nothing when the drive does not know.
    QCoro::Task<std::optional<QString>> refreshDriveFolder();
    // The account's drive is gone (signed out, or another account signed in): its folder, message,
    // transfers, watch and, with `withSync`, the sync summary are forgotten.
    void forget(bool withSync);
    // Follows the signed-in account's drive: each report its process sends of a change refreshes sync()
    // within moments. Nothing when the drive is not registered or the service cannot watch.
    void followDrive();
    // Whether the drive's reports arrive by themselves (otherwise they are asked for on a timer).
    bool isFollowing() const;

    // The file-manager bookmark of the drive folder: off unless switched on; the line exists only while the
    // drive's folder is known with it on.
    bool bookmarkEnabled() const;
    void setBookmarkEnabled(bool on);

    // The drive's settings as the user chose them (kept in the settings file, handed to each drive process at
    // its start and whenever they change): uploads held, the local copies' bound.
    fp::DriveSettings driveSettings() const;
    // Stores the choice and tells the running drive at once; one that does not answer gets it at its start.
    void setUploadsPaused(bool paused);
    // The same for the bound, in MiB. Throws Error (and stores nothing) outside kMinCacheLimitMb to
    // kMaxCacheLimitMb.
    void setCacheLimitMb(qint64 megabytes);
    static constexpr qint64 kMinCacheLimitMb = 100;
    static constexpr qint64 kMaxCacheLimitMb = qint64(1) << 20;  // 1 TiB

Q_SIGNALS:
    void syncChanged();
    void driveFolderChanged();
    void desktopMessageChanged();
    void settingsChanged();
    void changed();

private:
    void setDriveFolder(std::optional<QString> folder);
    void setDesktopMessage(std::optional<QString> message);
    // The actions of the signed-in account's drive; null when signed out or its domain is not registered.
    std::shared_ptr<DomainActions> signedInDrive();
    // Adds the drive folder's bookmark when wanted, removes the one of a folder that is gone.
    void updateBookmark();
    void noteTransfers(const QList<fp::SyncReport::File>& files,
                       const QList<fp::SyncReport::Finished>& finished);
    // Hands driveSettings() to the signed-in account's running drive; a failure is logged.
    void sendDriveSettings();
    // refreshSync() soon, at most one at a time: a report that comes while one runs makes one more.
    void refreshSoon();

    Session& session_;
    DomainService& domains_;
    Workspace& workspace_;
    const Clock& clock_;
    desktop::Notifications* notifications_;
    QString settingsFile_;
    TaskSpawner spawn_;
    // The folder whose bookmark line this model added (removed when the folder goes: sign-out).
    std::optional<QString> bookmarkedFolder_;
    std::optional<QString> driveFolder_;
    std::optional<QString> desktopMessage_;
    SyncSummary sync_;
    QList<Transfer> recentTransfers_;
    QList<Transfer>
        owed_;  // the files of the last reports not on the server yet, with when they last changed
    // The watch lost its drive: a restarted drive gets the settings again once it reports (it was started
    // with the ones of that moment, which may have changed while it came up).
    bool settingsOwed_ = false;
    QHash<QString, QDateTime> failureNotices_;  // file name → when its failure was last told
    ConflictNotices conflicts_;
    std::unique_ptr<fp::SyncWatch> watch_;
    QString watchedDomain_;  // the identifier of the domain watch_ follows
    bool refreshing_ = false;
    bool refreshAgain_ = false;
};

}  // namespace kestrune
