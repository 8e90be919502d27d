/*
 * Keeps the application's picture of the signed-in account's drive current and passes the user's
 * choices to it. A report from the watch starts a refresh that asks the registered drives, sums
 * their answers and derives the transfer list, the conflicts and the notifications; signals go out
 * when something differs. Choices are written to the settings file before they are handed on,
 * because the sending step reads them back from there. Waiting for a drive happens in coroutines,
 * and a folder that arrives late is stored only if the same account is still signed in.
 */
#include "app/model/DriveStatus.h"

#include "app/model/DisplayName.h"
#include "platform/desktop/GtkBookmarks.h"
#include "platform/desktop/Notifications.h"
#include "platform/desktop/OpenFiles.h"
#include "platform/log/Log.h"
#include "platform/workspace/Workspace.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

namespace kestrune {
namespace {

// Keys in the user's settings file: renaming one makes the stored choice fall back to its default.
constexpr auto kBookmarkKey = "bookmark";
constexpr auto kPausedKey = "uploadsPaused";
constexpr auto kCacheLimitKey = "cacheLimitMb";

// Call it inside a catch block; elsewhere std::current_exception() is null.
Error caughtError() {
    return currentExceptionAsError(std::current_exception());
}

// Asks the drive of every registered domain, in the registry's order, and keeps the answers: a drive that
// does not answer (it is not running) adds none, and neither does a registry that cannot be read.
template <typename Answer>
QCoro::Task<QList<Answer>> askEveryDrive(DomainService& domains,
                                         const std::function<QCoro::Task<Answer>(DomainActions&)>& ask) {
    // The drives are asked one after another, and a silent one leaves no gap: if the second of
    // three does not answer, the list holds the first and third. Answers therefore cannot be
    // matched to domains by index. `ask` is held by reference and must live until the task is
    // done.
    QList<Answer> answers;
    try {
        const QList<fp::Domain> listed = co_await domains.domains();
        for (const fp::Domain& domain : listed) {
            const std::unique_ptr<DomainActions> actions = domains.managerForDomain(domain);
            if (!actions) {
                continue;
            }
            try {
                Answer answer = co_await ask(*actions);
                answers.append(std::move(answer));
            } catch (...) {
                // Nothing to report from a drive that is not running.
            }
        }
    } catch (...) {
    }
    co_return answers;
}

}  // namespace

DriveStatus::DriveStatus(Session& session, DomainService& domains, Workspace& workspace, const Clock& clock,
                         desktop::Notifications* notifications, QString settingsFile, TaskSpawner spawn,
                         QObject* parent)
    : QObject(parent),
      session_(session),
      domains_(domains),
      workspace_(workspace),
      clock_(clock),
      notifications_(notifications),
      settingsFile_(std::move(settingsFile)),
      spawn_(std::move(spawn)) {}

void DriveStatus::setDriveFolder(std::optional<QString> folder) {
    if (folder == driveFolder_) {
        return;
    }
    driveFolder_ = std::move(folder);
    // Runs after the assignment because it reads driveFolder_, and before the signals so that
    // listeners find the bookmark already brought up to date.
    updateBookmark();
    Q_EMIT driveFolderChanged();
    Q_EMIT changed();
}

void DriveStatus::setDesktopMessage(std::optional<QString> message) {
    if (message == desktopMessage_) {
        return;
    }
    desktopMessage_ = std::move(message);
    Q_EMIT desktopMessageChanged();
    Q_EMIT changed();
}

void DriveStatus::followDrive() {
    if (!session_.account()) {
        return;
    }
    const fp::Domain domain = domainOf(*session_.account());
    // Repeated calls for the same domain keep the running watch and its connections.
    if (watch_ && watchedDomain_ == domain.identifier) {
        return;
    }
    // Both are cleared before the new attempt, so an early return below leaves no watch on the
    // former account's drive and the next call tries again.
    watch_.reset();
    watchedDomain_.clear();
    const std::unique_ptr<DomainActions> actions = domains_.managerForDomain(domain);
    if (!actions) {
        return;
    }
    watch_ = actions->watchSync();
    if (!watch_) {
        return;
    }
    watchedDomain_ = domain.identifier;
    settingsOwed_ = false;
    connect(watch_.get(), &fp::SyncWatch::reported, this, [this] {
        // The flag is cleared as it is read, so one loss leads to one resend at the first report
        // after it, not to one at each report.
        if (std::exchange(settingsOwed_, false)) {
            sendDriveSettings();
        }
        refreshSoon();
    });
    connect(watch_.get(), &fp::SyncWatch::lost, this, [this] { settingsOwed_ = true; });
}

bool DriveStatus::isFollowing() const {
    return watch_ && watch_->isWatching();
}

void DriveStatus::refreshSoon() {
    // Requests during a run are merged: three reports arriving while one refresh waits set the
    // same flag and cause one further pass, not three.
    if (refreshing_) {
        refreshAgain_ = true;
        return;
    }
    refreshing_ = true;
    QPointer<DriveStatus> self(this);
    // The captures live in the closure, not in the coroutine's frame, so spawn_ has to keep the
    // closure until the task ends. The same holds for the other spawned lambdas here.
    spawn_([self]() -> QCoro::Task<void> {
        while (self) {
            // Cleared before the await, not after it: a report that arrives during the refresh may
            // be newer than the answers and must still cause another pass.
            self->refreshAgain_ = false;
            co_await self->refreshSync();
            if (!self || !self->refreshAgain_) {
                break;
            }
        }
        if (self) {
            self->refreshing_ = false;
        }
    });
}

void DriveStatus::forget(bool withSync) {
    watch_.reset();
    watchedDomain_.clear();
    recentTransfers_.clear();
    owed_.clear();
    // Going through the setter also takes the folder's bookmark out of the file manager.
    setDriveFolder(std::nullopt);
    setDesktopMessage(std::nullopt);
    if (withSync && !(sync_ == SyncSummary{})) {
        sync_ = SyncSummary{};
        Q_EMIT syncChanged();
        Q_EMIT changed();
    }
}

// The service's unique_ptr becomes a shared_ptr, so a spawned closure can hold it by copy and keep
// the actions alive while it waits.
std::shared_ptr<DomainActions> DriveStatus::signedInDrive() {
    if (!session_.account()) {
        return nullptr;
    }
    return domains_.managerForDomain(domainOf(*session_.account()));
}

void DriveStatus::signalWorkingSet() {
    std::shared_ptr<DomainActions> actions = signedInDrive();
    if (!actions) {
        return;
    }
    // Captures the actions alone, so the task does not need this object while it runs.
    spawn_([actions]() -> QCoro::Task<void> {
        try {
            co_await actions->signalWorkingSet();
        } catch (...) {
            log::error("Aktualisieren: %s", qUtf8Printable(caughtError().description()));
        }
    });
}

void DriveStatus::openInFinder() {
    std::shared_ptr<DomainActions> actions = signedInDrive();
    if (!actions) {
        return;
    }
    QPointer<DriveStatus> self(this);
    Workspace* workspace = &workspace_;
    // Copied for the comparison after the await: if the user signs out or changes the account
    // meanwhile, the folder must not be stored as that of the new account.
    const Account opened = *session_.account();
    spawn_([self, actions, workspace, opened]() -> QCoro::Task<void> {
        QString folder;
        try {
            folder = co_await actions->userVisibleRootPath();
        } catch (...) {
            log::error("Finder öffnen: %s", qUtf8Printable(caughtError().description()));
            co_return;
        }
        // Uses the workspace pointer taken before the await, so opening does not depend on this
        // object; the check below guards the stored state.
        const bool shown = workspace->open(QUrl::fromLocalFile(folder));
        if (!self || self->session_.account() != opened) {
            co_return;
        }
        self->setDriveFolder(folder);
        // Without a file manager (no xdg-open, no handler for folders) the user still learns where to look.
        self->setDesktopMessage(
            shown ? std::nullopt
                  : std::optional<QString>(QStringLiteral("Kein Dateimanager gefunden – das "
                                                          "Laufwerk liegt unter ") +
                                           QDir::toNativeSeparators(folder) + u'.'));
    });
}

QCoro::Task<std::optional<QString>> DriveStatus::refreshDriveFolder() {
    std::shared_ptr<DomainActions> actions = signedInDrive();
    if (!actions) {
        co_return std::nullopt;
    }
    const Account asked = *session_.account();
    std::optional<QString> folder;
    try {
        folder = co_await actions->userVisibleRootPath();
    } catch (...) {
        log::error("Finder öffnen: %s", qUtf8Printable(caughtError().description()));
    }
    // The account check guards the storing alone: the caller gets the folder that was asked for
    // even if the account has changed. On failure the stored folder stays as it was and nullopt is
    // returned.
    if (folder && session_.account() == asked) {
        setDriveFolder(folder);
    }
    co_return folder;
}

QCoro::Task<DriveStatus::SyncSummary> DriveStatus::refreshSync() {
    const std::function<QCoro::Task<fp::SyncReport>(DomainActions&)> ask = [](DomainActions& actions) {
        return actions.syncState();
    };
    const QList<fp::SyncReport> reports = co_await askEveryDrive(domains_, ask);
    SyncSummary summary;
    QList<fp::SyncReport::File> files;
    QList<fp::SyncReport::Conflict> conflicts;
    QList<fp::SyncReport::Finished> finished;
    for (const fp::SyncReport& report : reports) {
        // Counts add up over the drives, 2 and 3 pending uploads giving 5, while a single paused
        // drive is enough to make the whole summary paused.
        summary.pending += report.pendingUploads;
        summary.bytesLeft += report.bytesLeft;
        summary.offline += report.offline;
        conflicts.append(report.conflicts);
        finished << report.finished;
        summary.paused = summary.paused || report.uploadsPaused;
        for (const fp::SyncReport::File& file : report.files) {
            files.append(file);
            if (!file.lastError.isEmpty()) {
                summary.failed << file.name;
            }
        }
    }
    // Taken before noteTransfers() replaces the list, to tell below whether it changed.
    const QList<Transfer> before = recentTransfers_;
    if (session_.account()) {
        noteTransfers(files, finished);
    }
    // The account test comes first, so without an account update() is not called and no conflict
    // is marked as told.
    const bool conflictsChanged =
        session_.account() && conflicts_.update(conflicts, clock_.nowDateTime(), notifications_);
    // Transfers and conflicts have no signal of their own: a change in either is announced through
    // syncChanged(), even when the sums are equal.
    if (!(summary == sync_) || before != recentTransfers_ || conflictsChanged) {
        sync_ = summary;
        Q_EMIT syncChanged();
        Q_EMIT changed();
    }
    co_return summary;
}

void DriveStatus::noteTransfers(const QList<fp::SyncReport::File>& files,
                                const QList<fp::SyncReport::Finished>& finished) {
    const QDateTime now = clock_.nowDateTime();
    QList<Transfer> owed;
    for (const fp::SyncReport::File& file : files) {
        const QString& name = file.name;
        Transfer seen;
        seen.name = name;
        seen.size = file.size;
        seen.error = file.lastError;
        // An error outranks an upload in progress: a file being retried whose last error is still
        // reported shows as failed.
        seen.status = !seen.error.isEmpty() ? Transfer::Status::failed
                      : file.uploading      ? Transfer::Status::sending
                                            : Transfer::Status::waiting;
        // Compared with owed_, not with recentTransfers_, which is cut to 20 entries: with 25
        // files owed, the five cut off would otherwise look new at each report.
        const auto before =
            std::find_if(owed_.cbegin(), owed_.cend(), [&](const Transfer& t) { return t.name == name; });
        // An unchanged entry keeps its time: a file waiting since 10:00 still says 10:00 at the
        // 10:05 report. It also leaves the loop here, so the notification below needs a changed
        // status, size or error.
        if (before != owed_.cend() && before->status == seen.status && before->size == seen.size &&
            before->error == seen.error) {
            owed << *before;
            continue;
        }
        seen.time = now;
        owed << seen;
        // A refusal while the server answers is one the user should hear of; a file that keeps failing is
        // told once an hour, not at every report.
        if (seen.status == Transfer::Status::failed && session_.state().isConnected() && notifications_) {
            // The time is stored when a notification is sent, not at each failure. Told at 10:00,
            // a file failing with a new error at 10:40 stays silent and the mark remains 10:00; a
            // further change from 11:00 on is told.
            const auto last = failureNotices_.constFind(name);
            if (last == failureNotices_.constEnd() || last->secsTo(now) >= 3600) {
                failureNotices_.insert(name, now);
                notifications_->notify(QStringLiteral("Hochladen fehlgeschlagen: ") + name,
                                       seen.error + QStringLiteral(" Kestrune versucht es weiter."));
            }
        }
    }
    // Replaced as a whole, so a file the drives no longer report drops out, and the same name
    // starts with a fresh time if it returns.
    owed_ = owed;
    QList<Transfer> recent = owed;
    for (const fp::SyncReport::Finished& upload : finished) {
        recent << Transfer{upload.name, upload.size, Transfer::Status::done, QString(),
                           QDateTime::fromMSecsSinceEpoch(upload.finishedMs, Qt::UTC)};
    }
    // Entries of equal time keep their order, owed files before finished ones. Sorting has to come
    // before the cut, which removes from the end and so drops the oldest.
    std::stable_sort(recent.begin(), recent.end(),
                     [](const Transfer& a, const Transfer& b) { return a.time > b.time; });
    while (recent.size() > kRecentTransfers) {
        recent.removeLast();
    }
    recentTransfers_ = recent;
}

fp::DriveSettings DriveStatus::driveSettings() const {
    fp::DriveSettings settings;
    if (settingsFile_.isEmpty()) {
        return settings;
    }
    const QSettings file(settingsFile_, QSettings::IniFormat);
    settings.uploadsPaused = file.value(QLatin1String(kPausedKey), false).toBool();
    bool ok = false;
    // A missing key or text that is no number leaves ok false, and 0 fails the test below. A
    // stored 50 is taken, although setCacheLimitMb() refuses less than 100.
    const qint64 megabytes = file.value(QLatin1String(kCacheLimitKey)).toLongLong(&ok);
    // A value edited by hand beyond what the window offers is taken as long as the drive can: only its
    // absence or nonsense falls back to the default.
    if (ok && megabytes >= 1) {
        settings.cacheLimitMb = megabytes;
    }
    return settings;
}

void DriveStatus::setUploadsPaused(bool paused) {
    // Written first because sendDriveSettings() reads the choice back from the file.
    writeSetting(settingsFile_, kPausedKey, paused);
    Q_EMIT settingsChanged();
    Q_EMIT changed();
    sendDriveSettings();
}

void DriveStatus::setCacheLimitMb(qint64 megabytes) {
    // Both bounds are allowed: 100 and 1048576 pass, while 99 and 1048577 throw before anything is
    // written or signalled.
    if (megabytes < kMinCacheLimitMb || megabytes > kMaxCacheLimitMb) {
        throw Error(ErrorDomain::kPosix, EINVAL,
                    QStringLiteral("Der Speicher für lokale Kopien muss zwischen %1 MB und %2 MB liegen.")
                        .arg(kMinCacheLimitMb)
                        .arg(kMaxCacheLimitMb));
    }
    if (!settingsFile_.isEmpty()) {
        QSettings file(settingsFile_, QSettings::IniFormat);
        file.setValue(QLatin1String(kCacheLimitKey), megabytes);
        file.sync();
    }
    Q_EMIT settingsChanged();
    Q_EMIT changed();
    sendDriveSettings();
}

void DriveStatus::sendDriveSettings() {
    if (!session_.account()) {
        return;
    }
    std::shared_ptr<DomainActions> actions = domains_.managerForDomain(domainOf(*session_.account()));
    if (!actions) {
        return;
    }
    // Read before the task starts, so it carries the settings of this moment; a later change sends
    // its own.
    const fp::DriveSettings settings = driveSettings();
    QPointer<DriveStatus> self(this);
    spawn_([self, actions, settings]() -> QCoro::Task<void> {
        try {
            co_await actions->configure(settings);
        } catch (...) {
            // Not running: it is started with the settings of that moment.
            log::error("Einstellungen des Laufwerks: %s", qUtf8Printable(caughtError().description()));
            co_return;
        }
        // What the drive does now shows at once, also where no watch tells of it.
        if (self) {
            self->refreshSoon();
        }
    });
}

QString DriveStatus::SignOutRisk::description() const {
    QStringList sentences;
    if (unsent > 0) {
        sentences << QStringLiteral(
                         "%1 Änderung(en) wurden noch nicht auf den Server übertragen; beim "
                         "Abmelden gingen sie verloren.")
                         .arg(unsent);
    }
    if (!openFiles.isEmpty()) {
        QStringList names;
        // At most three names are spelled out: five open files give three names and "und 2
        // weitere". mid() copes with shorter lists.
        for (const QString& path : openFiles.mid(0, 3)) {
            names << QFileInfo(path).fileName();
        }
        QString list = names.join(QStringLiteral(", "));
        if (openFiles.size() > 3) {
            list += QStringLiteral(" und %1 weitere").arg(openFiles.size() - 3);
        }
        sentences << QStringLiteral(
                         "Geöffnete Dateien im Laufwerk: %1; beim Abmelden werden die lokalen Kopien "
                         "gelöscht.")
                         .arg(list);
    }
    return sentences.join(u' ');
}

QCoro::Task<DriveStatus::SignOutRisk> DriveStatus::signOutRisk() {
    SignOutRisk risk;
    // This is a full refresh: it also updates sync() and may emit signals and notifications, so
    // the count and the display agree.
    const SyncSummary pending = co_await refreshSync();
    risk.unsent = pending.pending;
    // A drive that does not say where it is mounted holds no file a program could have open.
    const std::function<QCoro::Task<QString>(DomainActions&)> ask = [](DomainActions& actions) {
        return actions.userVisibleRootPath();
    };
    const QStringList folders = co_await askEveryDrive(domains_, ask);
    // With no folder known there is nothing to search, and openFiles stays empty.
    if (!folders.isEmpty()) {
        // /proc is read off the main thread: thousands of processes take a moment.
        QFuture<QStringList> scan = QtConcurrent::run([folders] {
            QStringList open;
            for (const QString& folder : folders) {
                open << desktop::openFilesBelow(folder);
            }
            return open;
        });
        // Suspends this coroutine instead of blocking the main thread while the scan runs.
        risk.openFiles = co_await scan;
    }
    co_return risk;
}

bool DriveStatus::bookmarkEnabled() const {
    return readSetting(settingsFile_, kBookmarkKey, false);
}

void DriveStatus::setBookmarkEnabled(bool on) {
    // Must precede updateBookmark(), which reads the setting again.
    writeSetting(settingsFile_, kBookmarkKey, on);
    Q_EMIT settingsChanged();
    Q_EMIT changed();
    updateBookmark();
}

void DriveStatus::updateBookmark() {
    // Switched off and folder unknown both end as nullopt, so either one removes an existing
    // bookmark.
    const std::optional<QString> wanted = bookmarkEnabled() ? driveFolder_ : std::nullopt;
    // When the folder moves from one path to another, the old line goes here and the new one is
    // added below. If removal fails while no bookmark is wanted, the old path stays noted and the
    // next call tries again.
    if (bookmarkedFolder_ && bookmarkedFolder_ != wanted) {
        try {
            desktop::removeBookmark(*bookmarkedFolder_);
            bookmarkedFolder_.reset();
        } catch (...) {
            log::error("Lesezeichen: %s", qUtf8Printable(caughtError().description()));
        }
    }
    if (wanted && bookmarkedFolder_ != wanted) {
        try {
            desktop::addBookmark(*wanted, QStringLiteral("Kestrune"));
            // Noted after addBookmark() has returned, so a failed attempt is repeated at the next
            // call.
            bookmarkedFolder_ = wanted;
        } catch (...) {
            log::error("Lesezeichen: %s", qUtf8Printable(caughtError().description()));
        }
    }
}

}  // namespace kestrune
