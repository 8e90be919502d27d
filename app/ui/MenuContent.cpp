#include "MenuContent.h"

#include "app/model/AppModel.h"
#include "app/model/DisplayName.h"
#include "app/tunnels/AddressPlan.h"
#include "app/ui/Resources.h"
#include "app/updater/UpdateSettings.h"
#include "base/BuildSettings.h"

#include <QAction>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace kestrune {
namespace {

// U+26A0 WARNING SIGN, U+FE0E VARIATION SELECTOR-15 (text presentation), one space.
const QString kWarningPrefix = QStringLiteral(u"\u26A0\uFE0E ");

MenuEntry text(QString line) {
    return MenuEntry{MenuEntry::Kind::text, std::move(line), {}, {}, {}, true};
}
MenuEntry command(QString label, std::function<void()> action, QKeySequence shortcut = {}) {
    return MenuEntry{MenuEntry::Kind::command, std::move(label), std::move(action), shortcut, {}, true};
}
MenuEntry separator() {
    return MenuEntry{MenuEntry::Kind::separator, {}, {}, {}, {}, true};
}

// The target's icon redrawn at menu size.
QIcon menuIcon(const QImage& image) {
    return QIcon(QPixmap::fromImage(image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// Signing out removes the drive with its local copies: with edits not yet on the server, the user decides.
QCoro::Task<void> signOutAfterWarning(AppModel* model) {
    const AppModel::SyncSummary sync = co_await model->refreshSync();
    if (sync.pending == 0) {
        co_await model->signOut();
        co_return;
    }
    auto* box = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("Kestrune"),
        QStringLiteral("%1 Änderung(en) wurden noch nicht auf den Server übertragen.").arg(sync.pending),
        QMessageBox::Cancel);
    box->setInformativeText(
        QStringLiteral("Beim Abmelden wird das Laufwerk entfernt, und diese Änderungen gehen verloren."));
    QPushButton* anyway = box->addButton(QStringLiteral("Trotzdem abmelden"), QMessageBox::DestructiveRole);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AppModel> guarded(model);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [guarded, anyway](QAbstractButton* clicked) {
        if (guarded && clicked == anyway) {
            AppModel* m = guarded.data();
            m->spawn([m] { return m->signOut(); });
        }
    });
    box->open();
}

}  // namespace

QString MenuContent::syncLine(const AppModel::SyncSummary& sync) {
    if (sync.pending == 0) {
        return {};
    }
    if (!sync.failed.isEmpty()) {
        QString line = QStringLiteral("Hochladen fehlgeschlagen: ") + sync.failed.first();
        if (sync.failed.size() > 1) {
            line += QStringLiteral(" und %1 weitere").arg(sync.failed.size() - 1);
        }
        return kWarningPrefix + line;
    }
    QString line = sync.pending == 1 ? QStringLiteral(u"1 Änderung wird übertragen…")
                                     : QStringLiteral(u"%1 Änderungen werden übertragen…").arg(sync.pending);
    if (sync.bytesLeft >= (1 << 20)) {
        line += QStringLiteral(" (noch %1 MB)")
                    .arg(QLocale(QLocale::German).toString(double(sync.bytesLeft) / (1 << 20), 'f', 1));
    }
    return line;
}

MenuContent::MenuContent(AppModel& model, QMenu* menu, std::function<void()> quit, QObject* parent)
    : QObject(parent), model_(model), menu_(menu), quit_(std::move(quit)) {
    // Adjacent separators (sections that are empty for now) show as one.
    menu_->setSeparatorsCollapsible(true);
    // The drive's sync state is asked for whenever the menu opens; the answer redraws it.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        AppModel* model = &model_;
        if (model->account()) {
            model->spawn([model]() -> QCoro::Task<void> { co_await model->refreshSync(); });
        }
    });
    // Queued and coalesced: a change may come from inside one of the menu's own actions, which clear() would
    // delete while it is still being triggered.
    const auto scheduleRebuild = [this] {
        if (!rebuildPending_) {
            rebuildPending_ = true;
            QMetaObject::invokeMethod(this, &MenuContent::rebuild, Qt::QueuedConnection);
        }
    };
    connect(&model_, &AppModel::changed, this, scheduleRebuild);
    connect(&model_.tunnels(), &tunnels::TunnelService::changed, this, scheduleRebuild);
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

QList<MenuEntry> MenuContent::tunnelEntries(AppModel& model) {
    QList<MenuEntry> list;
    const tunnels::TunnelService& service = model.tunnels();
    if (!model.account() || service.targets().isEmpty()) {
        return list;
    }
    list << separator();
    AppModel* m = &model;
    if (service.helperMissing()) {
        QStringList labels;
        for (const TunnelTarget& target : service.targets()) {
            labels << tunnels::targetLabel(target);
        }
        list << command(
            labels.join(QStringLiteral(", ")) + QStringLiteral(u" einrichten \u2026 (Administrator)"), [m] {
                m->spawn([m] { return m->installHelper(); });
            });
    } else {
        for (const TunnelTarget& target : service.targets()) {
            MenuEntry entry = command(tunnels::targetLabel(target) + QStringLiteral(" öffnen"),
                                      [m, target] { m->openTunnel(target); });
            entry.enabled = target.url.has_value();
            if (auto it = service.icons().find(target.name); it != service.icons().end()) {
                entry.icon = menuIcon(*it);
            }
            list << entry;
        }
    }
    if (service.lastError()) {
        list << text(kWarningPrefix + *service.lastError());
    }
    return list;
}

QList<MenuEntry> MenuContent::entries() const {
    AppModel* model = &model_;
    const std::optional<Account>& account = model->account();
    QList<MenuEntry> list;
    list << text(statusLine(model->state(), account ? displayName(*account) : QString()));
    if (const QString sync = syncLine(model->sync()); account && !sync.isEmpty()) {
        list << text(sync);
    }
    if (account) {
        list << command(QStringLiteral("Laufwerke im Finder öffnen"), [model] { model->openInFinder(); });
        list << command(QStringLiteral("Jetzt aktualisieren"), [model] {
            model->signalWorkingSet();
            model->spawn([model] { return model->checkServer(); });
        });
    }
    list << tunnelEntries(*model);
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
                        [model] { model->spawn([model] { return signOutAfterWarning(model); }); });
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
                QAction* action = menu_->addAction(entry.icon, entry.text);
                action->setShortcut(entry.shortcut);
                action->setEnabled(entry.enabled);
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
