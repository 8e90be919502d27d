#pragma once

#include "app/model/AppModel.h"
#include "app/model/AppState.h"

#include <QHash>
#include <QIcon>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QMenu;

namespace kestrune {

// Any thread, not shared. One line of the tray menu: a text, a command or a separator. Texts have no action;
// a readable one (the status line) is drawn in full colour and bold, the others dimmed. `id` names the line
// for as long as it means the same thing (the status line stays "status" whatever it says), so that an open
// menu changes its existing lines instead of being built again.
struct MenuEntry {
    enum class Kind { text, command, separator };
    QString id;
    Kind kind = Kind::text;
    QString text;
    std::function<void()> action;  // commands only
    QKeySequence shortcut;
    QIcon icon;
    bool enabled = true;    // commands only
    bool readable = false;  // texts only
};

// What the tray icon and its tooltip show, from the most to the least pressing.
enum class TrayStatus { signedOut, needsLogin, offline, uploadFailed, paused, syncing, connected };

// Main-thread only. The tray menu, derived from the model alone and brought up to date whenever an observable
// field of the model changes: lines that stay change their text, icon and enabled state in place, and only
// lines that come or go are inserted or removed. Clearing and refilling an open menu closes it on X11, and
// during an upload the drive's report changes every few seconds. Actions call the model's operations;
// asynchronous ones run as tasks of the model.
class MenuContent : public QObject {
    Q_OBJECT
public:
    // `quit` ends the application ("Beenden").
    MenuContent(AppModel& model, QMenu* menu, std::function<void()> quit, QObject* parent = nullptr);

    // The entries for the model as it is now, top to bottom.
    QList<MenuEntry> entries() const;
    // Brings the menu in line with entries(), changing existing actions where it can.
    void rebuild();
    // The menu's entries for `model`; `quit` is the action of "Beenden". The status window shows the same.
    static QList<MenuEntry> entriesFor(AppModel& model, const std::function<void()>& quit);

    // The tunnel section: nothing without an account or targets; else a separator, then either the one entry
    // that installs the missing helper or one " öffnen" entry per target, then the last error.
    static QList<MenuEntry> tunnelEntries(AppModel& model);
    // The tray icon: a drive with a check mark when connected, with an exclamation mark otherwise.
    static QIcon statusIcon(const AppState& state);
    // The finer state the tray shows: connected splits into idle, sending, held and a failed upload.
    static TrayStatus trayStatus(const AppState& state, const AppModel::SyncSummary& sync);
    // The tray icon per status: the drive with a check mark (a blue badge while sending, an orange one with a
    // pause sign while uploads are held), with an exclamation mark otherwise (a padlock badge when the
    // password is needed, a red badge when an upload failed).
    static QIcon trayIcon(TrayStatus status);
    // The tray's tooltip: the product, the status line and, while signed in, the sync line.
    static QString toolTip(const AppModel& model);
    // A folder for reading: the home folder as "~".
    static QString readableFolder(const QString& folder);

private:
    AppModel& model_;
    QMenu* menu_;
    std::function<void()> quit_;
    bool rebuildPending_ = false;
    // What each action runs, by entry id; looked up when triggered, so an action kept across updates runs
    // what the latest entries say.
    QHash<QString, std::function<void()>> runs_;
};

}  // namespace kestrune
