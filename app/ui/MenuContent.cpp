/*
 * Turns the model's state into a flat list of menu entries and brings the live QMenu into line
 * with it. entriesFor() describes the whole menu without touching any widget, and rebuild() merges
 * that description into the existing actions, matching them by entry id. Changes of the model or
 * its tunnels queue one rebuild, which runs from the event loop. A click looks up its function in
 * runs_ by the same id, so an action kept over many rebuilds still runs the newest function. The
 * tray's status, icon and tooltip are derived from the same model state by separate functions.
 */
#include "MenuContent.h"

#include "app/model/AppModel.h"
#include "app/model/DisplayName.h"
#include "app/model/StatusTexts.h"
#include "app/tunnels/AddressPlan.h"
#include "app/ui/Resources.h"
#include "app/updater/UpdateSettings.h"
#include "base/BuildSettings.h"

#include <QAction>
#include <QDir>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

namespace kestrune {
namespace {

using texts::kWarningPrefix;

// The last two values are `enabled` and `readable`. rebuild() enables a text by `readable` alone,
// so a line made here appears greyed out although `enabled` is true.
MenuEntry text(QString id, QString line) {
    return MenuEntry{std::move(id), MenuEntry::Kind::text, std::move(line), {}, {}, {}, true, false};
}
// The status line: a text that must stay readable, so it is not drawn as a disabled entry.
MenuEntry heading(QString id, QString line) {
    return MenuEntry{std::move(id), MenuEntry::Kind::text, std::move(line), {}, {}, {}, true, true};
}
// Commands start out enabled; tunnelEntries() switches one off afterwards where its target cannot
// be opened yet.
MenuEntry command(QString id, QString label, std::function<void()> action, QKeySequence shortcut = {}) {
    return MenuEntry{
        std::move(id), MenuEntry::Kind::command, std::move(label), std::move(action), shortcut, {}, true,
        false};
}
// Separators carry an id as well, because rebuild() finds them again by it like any other entry.
MenuEntry separator(QString id) {
    return MenuEntry{std::move(id), MenuEntry::Kind::separator, {}, {}, {}, {}, true, false};
}

// Whether two icons draw the same at menu size (QIcon has no equality; each update makes new ones).
bool sameIcon(const QIcon& a, const QIcon& b) {
    // Two null icons count as equal, a null and a drawn one as different; only two drawn ones need
    // the comparison of their pixels.
    if (a.isNull() || b.isNull()) {
        return a.isNull() == b.isNull();
    }
    return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
}

// `base` with a round badge of `colour` in its lower right corner; `badge` (if any) drawn inside it, or
// with `pauseBars` the two bars of a pause sign.
QIcon withBadge(const QString& base, const QColor& colour, const QString& badge = {},
                bool pauseBars = false) {
    QIcon icon;
    // Draws the badge into both the plain picture and its "@2x" sibling and puts both into one
    // icon, from which QIcon picks by the size asked for.
    for (const QString& suffix : {QString(), QStringLiteral("@2x")}) {
        QString file = base;
        file.insert(file.lastIndexOf(u'.'), suffix);
        // QPainter cannot draw on palette-based images, which a PNG may load as, so the picture is
        // converted first.
        QImage image = QImage(file).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const qreal size = image.width();
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF circle(size * 0.5, size * 0.5, size * 0.5, size * 0.5);
        painter.setPen(QPen(Qt::white, size / 16.0));
        painter.setBrush(colour);
        // The outline is centred on the edge of the ellipse, so half of it lies outside. At size
        // 32 the pen is 2 wide and 1 sticks out, which the inset of 1 just makes room for.
        painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
        if (pauseBars) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::white);
            const qreal bar = size * 0.07;
            const qreal height = size * 0.22;
            const QPointF centre = circle.center();
            // The bars run from -1.5 to -0.5 and from +0.5 to +1.5 bar widths around the centre,
            // which leaves a gap one bar wide. At size 32 a bar is 2.24 wide and 7.04 high.
            painter.drawRect(QRectF(centre.x() - bar * 1.5, centre.y() - height / 2, bar, height));
            painter.drawRect(QRectF(centre.x() + bar * 0.5, centre.y() - height / 2, bar, height));
        }
        if (!badge.isEmpty()) {
            QString badgeFile = badge;
            badgeFile.insert(badgeFile.lastIndexOf(u'.'), suffix);
            // The circle is half the picture wide and the inset takes 9 % of the picture from each
            // side, so the badge covers 32 % of the width: 10.24 at size 32.
            painter.drawImage(circle.adjusted(size * 0.09, size * 0.09, -size * 0.09, -size * 0.09),
                              QImage(badgeFile));
        }
        // The painter has to let go of the image before it is copied into a pixmap.
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// The target's icon redrawn at menu size.
QIcon menuIcon(const QImage& image) {
    // The longer side becomes 16 and the proportions stay, so a 64x32 image becomes 16x8.
    return QIcon(QPixmap::fromImage(image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// Signing out removes the drive with its local copies: with edits not yet on the server, the user decides.
QCoro::Task<void> signOutAfterWarning(AppModel* model) {
    const AppModel::SignOutRisk risk = co_await model->signOutRisk();
    // Nothing would be lost, so the sign-out runs without a question.
    if (!risk.any()) {
        co_await model->signOut();
        co_return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Kestrune"), risk.description(),
                                QMessageBox::Cancel);
    box->setObjectName(QStringLiteral("signOutWarning"));
    box->setInformativeText(
        QStringLiteral("Beim Abmelden wird das Laufwerk mit seinen lokalen Kopien entfernt. "
                       "Trotzdem abmelden?"));
    QPushButton* anyway = box->addButton(QStringLiteral("Trotzdem abmelden"), QMessageBox::DestructiveRole);
    box->setDefaultButton(QMessageBox::Cancel);
    // The box has no parent that would delete it, so it deletes itself when it closes.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // This coroutine ends as soon as the box is open, and the answer may come much later. The
    // guarded pointer lets the click do nothing if the model is gone by then.
    QPointer<AppModel> guarded(model);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [guarded, anyway](QAbstractButton* clicked) {
        if (guarded && clicked == anyway) {
            AppModel* m = guarded.data();
            // The sign-out is a new task of the model, because the one that opened the box has
            // already finished.
            m->spawn([m] { return m->signOut(); });
        }
    });
    box->open();
}

}  // namespace

MenuContent::MenuContent(AppModel& model, QMenu* menu, std::function<void()> quit, QObject* parent)
    : QObject(parent), model_(model), menu_(menu), quit_(std::move(quit)) {
    // Adjacent separators (sections that are empty for now) show as one.
    menu_->setSeparatorsCollapsible(true);
    // The drive's sync state is asked for whenever the menu opens; the answer redraws it.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        AppModel* model = &model_;
        // Without a signed-in account no sync state is asked for.
        if (model->account()) {
            model->spawn([model]() -> QCoro::Task<void> { co_await model->refreshSync(); });
        }
    });
    // Queued and coalesced: a change may come from inside one of the menu's own actions, which clear() would
    // delete while it is still being triggered.
    const auto scheduleRebuild = [this] {
        // If three changes arrive before the event loop runs again, the first queues a rebuild and
        // the other two find the flag set. rebuild() clears it, so the next change queues a new
        // one.
        if (!rebuildPending_) {
            rebuildPending_ = true;
            QMetaObject::invokeMethod(this, &MenuContent::rebuild, Qt::QueuedConnection);
        }
    };
    connect(&model_, &AppModel::changed, this, scheduleRebuild);
    connect(&model_.tunnels(), &tunnels::TunnelService::changed, this, scheduleRebuild);
    // The first fill is done directly, so the menu has its entries before the event loop runs.
    rebuild();
}

QIcon MenuContent::statusIcon(const AppState& state) {
    ensureResources();
    return QIcon(state.isConnected() ? QStringLiteral(":/kestrune/tray-connected.png")
                                     : QStringLiteral(":/kestrune/tray-warning.png"));
}

// The account's state comes first: sync figures count only while connected. Among them a failed
// upload outranks a pause, and a pause outranks pending work. With one failed upload, uploads
// paused and five pending, the result is uploadFailed.
TrayStatus MenuContent::trayStatus(const AppState& state, const AppModel::SyncSummary& sync) {
    switch (state.kind()) {
        case AppState::Kind::signedOut:
            return TrayStatus::signedOut;
        case AppState::Kind::needsLogin:
            return TrayStatus::needsLogin;
        case AppState::Kind::offline:
            return TrayStatus::offline;
        case AppState::Kind::connected:
            break;
    }
    if (!sync.failed.isEmpty()) {
        return TrayStatus::uploadFailed;
    }
    if (sync.paused) {
        return TrayStatus::paused;
    }
    return sync.pending > 0 ? TrayStatus::syncing : TrayStatus::connected;
}

// The base picture gives the rough state and the badge the detail. A failed upload takes the
// warning picture although the account is connected, while syncing and paused keep the connected
// one.
QIcon MenuContent::trayIcon(TrayStatus status) {
    ensureResources();
    const QString connected = QStringLiteral(":/kestrune/tray-connected.png");
    const QString warning = QStringLiteral(":/kestrune/tray-warning.png");
    switch (status) {
        case TrayStatus::connected:
            return QIcon(connected);
        case TrayStatus::syncing:
            return withBadge(connected, QColor(0x1c, 0x71, 0xd8));
        case TrayStatus::uploadFailed:
            return withBadge(warning, QColor(0xc0, 0x1c, 0x28));
        case TrayStatus::paused:
            return withBadge(connected, QColor(0xc6, 0x46, 0x00), {}, true);
        case TrayStatus::needsLogin:
            return withBadge(warning, QColor(0xf6, 0xd3, 0x2d), QStringLiteral(":/kestrune/lock.png"));
        case TrayStatus::offline:
        case TrayStatus::signedOut:
            return QIcon(warning);
    }
    // The switch has no default, so a value it does not name ends up here with the warning
    // picture.
    return QIcon(warning);
}

// Uses the same text functions as the first lines of entriesFor(), so tooltip and menu word the
// state alike. The sync line is added only with an account and only if it has text.
QString MenuContent::toolTip(const AppModel& model) {
    const std::optional<Account>& account = model.account();
    QString tip = QStringLiteral("Kestrune\n") +
                  texts::statusLine(model.state(), account ? displayName(*account) : QString());
    if (const QString sync = texts::syncLine(model.sync(), model.state()); account && !sync.isEmpty()) {
        tip += u'\n' + sync;
    }
    return tip;
}

QString MenuContent::readableFolder(const QString& folder) {
    const QString home = QDir::homePath();
    if (folder == home) {
        return QStringLiteral("~");
    }
    // The slash belongs to the comparison: with the home folder "/home/u", "/home/u/Drive" becomes
    // "~/Drive", but "/home/u2/Drive" must not be shortened to "~2/Drive".
    if (folder.startsWith(home + u'/')) {
        return QStringLiteral("~") + folder.mid(home.size());
    }
    return QDir::toNativeSeparators(folder);
}

QList<MenuEntry> MenuContent::tunnelEntries(AppModel& model) {
    QList<MenuEntry> list;
    const tunnels::TunnelService& service = model.tunnels();
    // Returns before the separator is added, so without an account or targets the whole section is
    // missing from the menu.
    if (!model.account() || service.targets().isEmpty()) {
        return list;
    }
    list << separator(QStringLiteral("sep-tunnels"));
    AppModel* m = &model;
    // While the helper is missing, a single set-up command naming all targets stands in for the
    // separate open commands.
    if (service.helperMissing()) {
        QStringList labels;
        for (const TunnelTarget& target : service.targets()) {
            labels << tunnels::targetLabel(target);
        }
        list << command(
            QStringLiteral("helper"),
            labels.join(QStringLiteral(", ")) + QStringLiteral(u" einrichten \u2026 (Administrator)"),
            [m] { m->spawn([m] { return m->installHelper(); }); });
    } else {
        for (const TunnelTarget& target : service.targets()) {
            // The target is captured by value, so a later click does not depend on the service's
            // list still holding it.
            MenuEntry entry = command(QStringLiteral("tunnel:") + target.name,
                                      tunnels::targetLabel(target) + QStringLiteral(" öffnen"),
                                      [m, target] { m->openTunnel(target); });
            // A target without an address stays visible but greyed out.
            entry.enabled = target.url.has_value();
            // Icons are kept by target name; a target without one simply gets an entry with no
            // icon.
            if (auto it = service.icons().find(target.name); it != service.icons().end()) {
                entry.icon = menuIcon(*it);
            }
            list << entry;
        }
    }
    // Placed after both branches, so an error shows whether or not the helper is installed.
    if (service.lastError()) {
        list << text(QStringLiteral("tunnel-error"), kWarningPrefix + *service.lastError());
    }
    // The outcome of setting up the helper belongs with the tunnels it is for.
    if (const std::optional<QString>& message = model.updates().helperMessage()) {
        list << text(QStringLiteral("helper-message"), *message);
    }
    return list;
}

QList<MenuEntry> MenuContent::entries() const {
    return entriesFor(model_, quit_);
}

// Builds the menu from top to bottom. Each id has to be unique in the list and stay the same from
// one call to the next, because rebuild() uses it to find the action again. The commands capture
// the model's pointer, so the model must outlive the actions made from them.
QList<MenuEntry> MenuContent::entriesFor(AppModel& m, const std::function<void()>& quit) {
    AppModel* model = &m;
    const std::optional<Account>& account = model->account();
    QList<MenuEntry> list;
    // Without an account the display name is empty and the state alone makes up the line.
    list << heading(QStringLiteral("status"),
                    texts::statusLine(model->state(), account ? displayName(*account) : QString()));
    if (const QString sync = texts::syncLine(model->sync(), model->state()); account && !sync.isEmpty()) {
        list << text(QStringLiteral("sync"), sync);
    }
    // Conflicts with other people's changes (last 24 h), the newest few; `kestrune status` lists all.
    constexpr int kConflictLines = 5;
    const QList<ConflictNotices::Conflict> conflicts =
        model->drive().conflicts().recent().mid(0, kConflictLines);
    // The account is part of the loop condition, so nothing is listed while signed out. The ids
    // count positions, not conflicts: when a new conflict moves in at the top, conflict-0 keeps
    // its action and only gets a new text.
    for (qsizetype i = 0; account && i < conflicts.size(); ++i) {
        list << text(QStringLiteral("conflict-") + QString::number(i), ConflictNotices::line(conflicts[i]));
    }
    if (account) {
        list << command(QStringLiteral("open"), QStringLiteral("Laufwerke im Dateimanager öffnen"),
                        [model] { model->openInFinder(); });
        // Optional values are bound in the condition here and below, so a line whose value is
        // absent is left out altogether.
        if (const std::optional<QString>& folder = model->driveFolder()) {
            list << text(QStringLiteral("folder"), QStringLiteral("Ordner: ") + readableFolder(*folder));
        }
        if (const QString offline = texts::offlineLine(model->sync()); !offline.isEmpty()) {
            list << text(QStringLiteral("offline"), offline);
        }
        if (const std::optional<QString>& message = model->desktopMessage()) {
            list << text(QStringLiteral("desktop-message"), kWarningPrefix + *message);
        }
        list << command(QStringLiteral("refresh"), QStringLiteral("Jetzt aktualisieren"),
                        [model] { model->refreshNow(); });
        if (const std::optional<QDateTime>& refreshed = model->lastRefresh()) {
            list << text(QStringLiteral("refreshed"), QStringLiteral("Zuletzt aktualisiert: ") +
                                                          refreshed->toLocalTime().toString(u"HH:mm"));
        }
        // Captured when the list is built, so label and action agree: a click on "Hochladen
        // anhalten" pauses even if the model's value has changed since.
        const bool paused = model->uploadsPaused();
        list << command(
            QStringLiteral("pause"),
            paused ? QStringLiteral("Hochladen fortsetzen") : QStringLiteral("Hochladen anhalten"),
            [model, paused] { model->setUploadsPaused(!paused); });
    }
    list << tunnelEntries(*model);
    list << separator(QStringLiteral("sep-updates"));
    // Updates: the available release, the check, and the last message about either.
    if (const std::optional<UpdateManifest>& update = model->availableUpdate()) {
        list << command(QStringLiteral("install-update"),
                        QStringLiteral("Update auf ") + update->version + QStringLiteral(" installieren"),
                        [model] { model->spawn([model] { return model->installAvailableUpdate(); }); });
    }
    list << command(QStringLiteral("check-updates"), QStringLiteral("Nach Updates suchen"),
                    [model] { model->spawn([model] { return model->checkForUpdates(false); }); });
    if (const std::optional<QString>& message = model->updateMessage()) {
        list << text(QStringLiteral("update-message"), *message);
    }
    list << separator(QStringLiteral("sep-account"));
    if (account) {
        list << text(QStringLiteral("user"), QStringLiteral("Angemeldet als ") + account->username);
        // Goes through the warning first; signOut() is not called directly from the menu.
        list << command(QStringLiteral("sign-out"), QStringLiteral("Abmelden und Anmeldedaten löschen"),
                        [model] { model->spawn([model] { return signOutAfterWarning(model); }); });
    } else {
        list << command(QStringLiteral("sign-in"), QStringLiteral(u"Anmelden \u2026"), [model] {
            // The callback may be unset, and it is tested on the click, so one that is set after
            // the menu was built still works.
            if (model->showLogin) {
                model->showLogin();
            }
        });
    }
    list << separator(QStringLiteral("sep-app"));
    list << text(QStringLiteral("version"),
                 QStringLiteral("Kestrune ") + updater::UpdateSettings::fromBuild().currentVersion());
    list << command(QStringLiteral("quit"), QStringLiteral("Beenden"), quit,
                    QKeySequence(Qt::CTRL | Qt::Key_Q));
    return list;
}

// Changes the menu in place instead of clearing it, so unchanged entries keep their QAction and an
// open menu is not emptied under the pointer. It creates or updates each wanted entry in order,
// then drops what is left over, then moves an open menu back onto the screen.
void MenuContent::rebuild() {
    // Cleared first, so that a change arriving from here on can queue another rebuild.
    rebuildPending_ = false;
    const QList<MenuEntry> wanted = entries();
    // Keyed by the object name, which is set to the entry id when an action is created below. Two
    // entries with the same id would collide here.
    QHash<QString, QAction*> existing;
    for (QAction* action : menu_->actions()) {
        existing.insert(action->objectName(), action);
    }
    runs_.clear();
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const MenuEntry& entry = wanted[i];
        // take() also removes the action from the map, so after the loop `existing` holds just the
        // actions that are no longer wanted.
        QAction* action = existing.take(entry.id);
        if (!action) {
            action = new QAction(menu_);
            action->setObjectName(entry.id);
            action->setSeparator(entry.kind == MenuEntry::Kind::separator);
            // Connected once, when the action is created. The handler holds only the id and looks
            // the function up on each click, so later rebuilds need no reconnecting.
            if (entry.kind == MenuEntry::Kind::command) {
                connect(action, &QAction::triggered, this, [this, id = entry.id] {
                    // Copied: the action may change what the model shows, and with it runs_.
                    const std::function<void()> run = runs_.value(id);
                    // runs_ gives an empty function for an id it does not hold, and calling that
                    // would throw.
                    if (run) {
                        run();
                    }
                });
            }
        }
        runs_.insert(entry.id, entry.action);
        // Setters that are given the value the action has change nothing and redraw nothing.
        action->setText(entry.text);
        action->setEnabled(entry.kind == MenuEntry::Kind::text ? entry.readable : entry.enabled);
        if (action->shortcut() != entry.shortcut) {
            action->setShortcut(entry.shortcut);
        }
        // Compared by pixels because setting an icon, even one that looks the same, would make the
        // menu redraw the entry.
        if (!sameIcon(action->icon(), entry.icon)) {
            action->setIcon(entry.icon);
        }
        QFont font = action->font();
        // Bold goes with `readable`, which in these lists only the status line has.
        if (font.bold() != entry.readable) {
            font.setBold(entry.readable);
            action->setFont(font);
        }
        // After pass i, places 0 to i of the menu match the wanted list. With A, B, C in the menu
        // and A, C wanted, pass 1 finds B in place 1 and moves C before it, giving A, C, B; B is
        // then removed after the loop.
        const QList<QAction*> now = menu_->actions();
        if (i >= now.size() || now[i] != action) {
            if (now.contains(action)) {
                menu_->removeAction(action);
            }
            // Read again because taking the action out may have shifted the places. A null
            // position makes insertAction() append.
            const QList<QAction*> after = menu_->actions();
            menu_->insertAction(i < after.size() ? after[i] : nullptr, action);
        }
    }
    for (QAction* gone : std::as_const(existing)) {
        menu_->removeAction(gone);
        // removeAction() does not delete. deleteLater() waits for the event loop, so an action
        // whose signal is still being delivered stays valid until then.
        gone->deleteLater();
    }
    // A line that comes while the menu is open makes it taller, and Qt leaves an open menu where it is: its
    // last lines ("Beenden") could end up below the edge of the screen.
    if (menu_->isVisible() && menu_->screen()) {
        const QRect area = menu_->screen()->availableGeometry();
        const QSize size = menu_->sizeHint();
        QPoint at = menu_->pos();
        // QRect::bottom() is the last row inside, hence the + 1. With rows 0 to 1079 and a menu
        // 400 high at y 800, the limit is 1080 - 400 = 680 and the menu moves up to 680. qMax() is
        // applied last, so a menu taller than the screen starts at the top edge.
        at.setY(qMax(area.top(), qMin(at.y(), area.bottom() + 1 - size.height())));
        at.setX(qMax(area.left(), qMin(at.x(), area.right() + 1 - size.width())));
        if (at != menu_->pos()) {
            menu_->move(at);
        }
    }
}

}  // namespace kestrune
