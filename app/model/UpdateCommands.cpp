/*
 * Checks for releases and installs them through the updater, turning each outcome into observable
 * state. A check leaves its result in `availableUpdate_`, which installAvailableUpdate() needs
 * before it does anything; installHelper() fetches a manifest of its own and does not depend on an
 * earlier check. The commands are coroutines that catch what the updater throws, and the private
 * setters emit the signals once the new value is in place. Without an updater, start() and the
 * commands return at once.
 */
#include "app/model/UpdateCommands.h"

#include "app/updater/Updater.h"
#include "base/Error.h"
#include "platform/log/Log.h"

namespace kestrune {

UpdateCommands::UpdateCommands(updater::Updater* updater, TimerFactory& timers,
                               std::function<void(std::function<QCoro::Task<void>()>)> spawn, QObject* parent)
    : QObject(parent), updater_(updater), timers_(timers), spawn_(std::move(spawn)) {}

UpdateCommands::~UpdateCommands() = default;

void UpdateCommands::setAvailableUpdate(std::optional<UpdateManifest> update) {
    availableUpdate_ = std::move(update);
    Q_EMIT availableUpdateChanged();
    Q_EMIT changed();
}

// The helper's message has no signal of its own; observers learn of it through changed().
void UpdateCommands::setHelperMessage(std::optional<QString> message) {
    helperMessage_ = std::move(message);
    Q_EMIT changed();
}

void UpdateCommands::setUpdateMessage(std::optional<QString> message) {
    updateMessage_ = std::move(message);
    Q_EMIT updateMessageChanged();
    Q_EMIT changed();
}

void UpdateCommands::start() {
    if (!updater_) {
        return;
    }
    // The action captures `this`, and this object owns the timer, so the firing ends when the
    // object is destroyed. Calling start() again would replace the timer and spawn another check.
    updateTimer_ =
        timers_.schedule(kUpdateInterval, [this] { spawn_([this] { return checkForUpdates(true); }); });
    // In place of a first firing.
    spawn_([this] { return checkForUpdates(true); });
}

namespace {

// What went wrong in the update server's words: the drive's server may be answering fine meanwhile, so a
// transport failure names the update server instead of saying "the server".
QString updateHostText(const Error& error) {
    // A network error described as "X" becomes "Der Update-Server ist nicht erreichbar (X).";
    // errors of other domains keep their own description.
    if (error.inDomain(ErrorDomain::kNetwork)) {
        return QStringLiteral("Der Update-Server ist nicht erreichbar (") + error.description() +
               QStringLiteral(").");
    }
    return error.description();
}

}  // namespace

QCoro::Task<void> UpdateCommands::checkForUpdates(bool silent) {
    if (!updater_) {
        co_return;
    }
    std::optional<UpdateManifest> manifest;
    try {
        std::optional<UpdateManifest> fetched = co_await updater_->fetchManifest();
        manifest = std::move(fetched);
    } catch (...) {
        const Error error = currentExceptionAsError(std::current_exception());
        log::error("Update-Prüfung: %s", qUtf8Printable(error.description()));
        // A silent check reports its failure in the log alone. Either way the return below leaves
        // `availableUpdate_` as it was, so an update found earlier stays on offer.
        if (!silent) {
            setUpdateMessage(updateHostText(error));
        }
        co_return;
    }
    const QString current = updater_->currentVersion();
    if (manifest && isNewer(manifest->version, current)) {
        setAvailableUpdate(std::move(manifest));
    } else {
        // Also taken when the server offers no manifest: a successful check withdraws an offer
        // that no longer holds.
        setAvailableUpdate(std::nullopt);
    }
    if (!silent) {
        // When an update was found, the message is cleared, so that an older "Kestrune ist
        // aktuell" does not stand beside the offer. A silent check leaves the message alone.
        setUpdateMessage(availableUpdate_ ? std::nullopt
                                          : std::optional<QString>(QStringLiteral("Kestrune ist aktuell (") +
                                                                   current + QStringLiteral(").")));
    }
}

QCoro::Task<void> UpdateCommands::installAvailableUpdate() {
    if (!updater_ || !availableUpdate_) {
        co_return;
    }
    // Copied because a check that finishes during the wait may replace or clear
    // `availableUpdate_`; the installation keeps the release it started with.
    UpdateManifest manifest = *availableUpdate_;
    try {
        co_await updater_->installUpdate(manifest);
    } catch (...) {
        // Only a failure is reported here; a successful installation sets no message.
        setUpdateMessage(updateHostText(currentExceptionAsError(std::current_exception())));
    }
}

QCoro::Task<void> UpdateCommands::installHelper() {
    if (!updater_) {
        co_return;
    }
    const QString prefix = QStringLiteral("Einrichtung des Hilfsdienstes: ");
    // Shown while the work runs. Each way out below replaces it, and a new exit must do the same
    // or the line would claim progress for good.
    setHelperMessage(QStringLiteral(u"Hilfsdienst wird eingerichtet \u2026"));
    std::optional<UpdateManifest> manifest;
    try {
        std::optional<UpdateManifest> fetched = co_await updater_->fetchManifest();
        manifest = std::move(fetched);
    } catch (...) {
        setHelperMessage(prefix + updateHostText(currentExceptionAsError(std::current_exception())));
        co_return;
    }
    // The version is not compared with the running one: the package is wanted for the helper it
    // sets up, even when the application is current.
    if (!manifest) {
        setHelperMessage(prefix + QStringLiteral("Der Update-Server bietet kein Installationspaket an."));
        co_return;
    }
    UpdateManifest release = *manifest;
    try {
        co_await updater_->installPackage(release);
    } catch (...) {
        setHelperMessage(prefix + updateHostText(currentExceptionAsError(std::current_exception())));
        co_return;
    }
    setHelperMessage(QStringLiteral("Hilfsdienst eingerichtet."));
}

}  // namespace kestrune
