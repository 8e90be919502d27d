#pragma once

#include "app/model/Timers.h"
#include "app/updater/UpdateManifest.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrune {

namespace updater {
class Updater;
}

// Main-thread only. The model's update state and the three commands that use the updater: the update check
// (silent at launch and every six hours, with a message when the user asks), installing the available update,
// and setting up the privileged helper through the release package. Owned by AppModel; the commands never
// throw: failures end in `updateMessage` or in the log. Overlapping runs are decided by the last to finish.
class UpdateCommands : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kUpdateInterval{21'600};

    // `updater` may be null: then there is nothing to check and no timer. `spawn` runs a task of the model.
    UpdateCommands(updater::Updater* updater, TimerFactory& timers,
                   std::function<void(std::function<QCoro::Task<void>()>)> spawn, QObject* parent = nullptr);
    ~UpdateCommands() override;

    // A newer release found by the last successful check.
    const std::optional<UpdateManifest>& availableUpdate() const { return availableUpdate_; }
    // The menu's line about update checks, installations and the helper's set-up.
    const std::optional<QString>& updateMessage() const { return updateMessage_; }
    // The outcome of the last set-up of the helper (shown with the tunnels it is for).
    const std::optional<QString>& helperMessage() const { return helperMessage_; }

    // At launch, with or without an account: the 6-hour timer, then one silent check at once. The timer is
    // never stopped (sign-out keeps it).
    void start();

    QCoro::Task<void> checkForUpdates(bool silent);
    QCoro::Task<void> installAvailableUpdate();
    QCoro::Task<void> installHelper();

Q_SIGNALS:
    void availableUpdateChanged();
    void updateMessageChanged();
    void changed();

private:
    void setAvailableUpdate(std::optional<UpdateManifest> update);
    void setUpdateMessage(std::optional<QString> message);
    void setHelperMessage(std::optional<QString> message);

    updater::Updater* updater_;
    TimerFactory& timers_;
    std::function<void(std::function<QCoro::Task<void>()>)> spawn_;
    std::optional<UpdateManifest> availableUpdate_;
    std::optional<QString> updateMessage_;
    std::optional<QString> helperMessage_;
    std::unique_ptr<RepeatingTimer> updateTimer_;
};

}  // namespace kestrune
