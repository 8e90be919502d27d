#pragma once

#include <QWidget>

#include <functional>

class QCheckBox;
class QDoubleSpinBox;
class QTreeWidget;
class QVBoxLayout;
class QLabel;

namespace kestrune {

class AppModel;

// Main-thread only. The window "Kestrune": what the tray menu shows, as labels and buttons, and below it
// the transfers the app has seen recently. It is the way in where the desktop has no tray, and what a second
// start or the application menu opens while signed in. Between them the settings ("Einstellungen"). Closing
// it only hides it; the application goes on.
class StatusWindow : public QWidget {
    Q_OBJECT
public:
    // `quit` is what "Beenden" runs.
    StatusWindow(AppModel& model, std::function<void()> quit, QWidget* parent = nullptr);

    // One row per visible line, top to bottom, as the menu test writes them: "---" a separator, "= text"
    // a readable text, "· text" a dimmed text, "> text" a button, "x text" a button that cannot be pressed;
    // then "Einstellungen" with one row per switch ("[x] text" on, "[ ] text" off) and the cache's bound;
    // then "Letzte Übertragungen" and one row per transfer ("name | size | status | time"), or the line that
    // says there are none.
    QStringList table() const;
    // Brings the window in line with the model now (normally queued after each change).
    void refresh();

    // The status of a transfer as the window writes it.
    static QString transferStatusText(int status, const QString& error);

private:
    void scheduleRefresh();

    AppModel& model_;
    std::function<void()> quit_;
    QWidget* lines_ = nullptr;
    QVBoxLayout* linesLayout_ = nullptr;
    QCheckBox* autostart_ = nullptr;
    QCheckBox* bookmark_ = nullptr;
    QCheckBox* pause_ = nullptr;
    QDoubleSpinBox* cacheLimit_ = nullptr;
    QTreeWidget* transfers_ = nullptr;
    QLabel* noTransfers_ = nullptr;
    bool refreshPending_ = false;
};

}  // namespace kestrune
