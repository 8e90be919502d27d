#include "MenuContent.h"

#include "app/model/AppModel.h"
#include "app/model/DisplayName.h"
#include "app/ui/Resources.h"
#include "base/BuildSettings.h"

#include <QAction>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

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
    // The tunnel section follows the drive entries.
    list << separator();
    // The update entries (install, check, message) stand here.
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
    list << text(QStringLiteral("Kestrune ") + BuildSettings::defaults().productVersion);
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
