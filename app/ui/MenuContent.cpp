#include "MenuContent.h"

#include "app/model/AppModel.h"
#include "app/model/DisplayName.h"
#include "app/ui/Resources.h"
#include "app/updater/UpdateSettings.h"
#include "base/BuildSettings.h"

#include <QAction>
#include <QMenu>

namespace kestrune {
namespace {

// U+26A0 WARNING SIGN, U+FE0E VARIATION SELECTOR-15 (text presentation), one space.
const QString kWarningPrefix = QStringLiteral(u"\u26A0\uFE0E ");

MenuEntry text(QString line) {
    return MenuEntry{MenuEntry::Kind::text, std::move(line), {}, {}};
}
MenuEntry command(QString label, std::function<void()> action, QKeySequence shortcut = {}) {
    return MenuEntry{MenuEntry::Kind::command, std::move(label), std::move(action), shortcut};
}
MenuEntry separator() {
    return MenuEntry{MenuEntry::Kind::separator, {}, {}, {}};
}

}  // namespace

MenuContent::MenuContent(AppModel& model, QMenu* menu, std::function<void()> quit, QObject* parent)
    : QObject(parent), model_(model), menu_(menu), quit_(std::move(quit)) {
    // Adjacent separators (sections that are empty for now) show as one.
    menu_->setSeparatorsCollapsible(true);
    // Queued and coalesced: a change may come from inside one of the menu's own actions, which clear() would
    // delete while it is still being triggered.
    connect(&model_, &AppModel::changed, this, [this] {
        if (!rebuildPending_) {
            rebuildPending_ = true;
            QMetaObject::invokeMethod(this, &MenuContent::rebuild, Qt::QueuedConnection);
        }
    });
    rebuild();
}

QString MenuContent::statusLine(const AppState& state, const QString& displayName) {
    switch (state.kind()) {
        case AppState::Kind::offline:
        case AppState::Kind::needsLogin:
            return kWarningPrefix + state.message();
        case AppState::Kind::connected:
            return QStringLiteral("Verbunden mit ") + displayName;
        case AppState::Kind::signedOut:
            return QStringLiteral("Nicht angemeldet");
    }
    return {};
}

QIcon MenuContent::statusIcon(const AppState& state) {
    ensureResources();
    return QIcon(state.isConnected() ? QStringLiteral(":/kestrune/tray-connected.png")
                                     : QStringLiteral(":/kestrune/tray-warning.png"));
}

QList<MenuEntry> MenuContent::entries() const {
    AppModel* model = &model_;
    const std::optional<Account>& account = model->account();
    QList<MenuEntry> list;
    list << text(statusLine(model->state(), account ? displayName(*account) : QString()));
    if (account) {
        list << command(QStringLiteral("Laufwerke im Finder öffnen"), [model] { model->openInFinder(); });
        list << command(QStringLiteral("Jetzt aktualisieren"), [model] {
            model->signalWorkingSet();
            model->spawn([model] { return model->checkServer(); });
        });
    }
    // The tunnel section follows the drive entries.
    list << separator();
    // Updates: the available release, the check, and the last message about either.
    if (const std::optional<UpdateManifest>& update = model->availableUpdate()) {
        list << command(QStringLiteral("Update auf ") + update->version + QStringLiteral(" installieren"),
                        [model] { model->spawn([model] { return model->installAvailableUpdate(); }); });
    }
    list << command(QStringLiteral("Nach Updates suchen"),
                    [model] { model->spawn([model] { return model->checkForUpdates(false); }); });
    if (const std::optional<QString>& message = model->updateMessage()) {
        list << text(*message);
    }
    list << separator();
    if (account) {
        list << text(QStringLiteral("Angemeldet als ") + account->username);
        list << command(QStringLiteral("Abmelden und Anmeldedaten löschen"),
                        [model] { model->spawn([model] { return model->signOut(); }); });
    } else {
        list << command(QStringLiteral(u"Anmelden \u2026"), [model] {
            if (model->showLogin) {
                model->showLogin();
            }
        });
    }
    list << separator();
    list << text(QStringLiteral("Kestrune ") + updater::UpdateSettings::fromBuild().currentVersion());
    list << command(QStringLiteral("Beenden"), quit_, QKeySequence(Qt::CTRL | Qt::Key_Q));
    return list;
}

void MenuContent::rebuild() {
    rebuildPending_ = false;
    menu_->clear();
    for (const MenuEntry& entry : entries()) {
        switch (entry.kind) {
            case MenuEntry::Kind::separator:
                menu_->addSeparator();
                break;
            case MenuEntry::Kind::text:
                menu_->addAction(entry.text)->setEnabled(false);
                break;
            case MenuEntry::Kind::command: {
                QAction* action = menu_->addAction(entry.text);
                action->setShortcut(entry.shortcut);
                connect(action, &QAction::triggered, this, [run = entry.action] {
                    if (run) {
                        run();
                    }
                });
                break;
            }
        }
    }
}

}  // namespace kestrune
