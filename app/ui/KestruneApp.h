#pragma once

#include "app/model/AppModel.h"

#include <QApplication>

#include <memory>

class QMenu;
class QSystemTrayIcon;
class QTranslator;

namespace kestrune {

class AppDelegate;
class MenuContent;
namespace desktop {
class Notifications;
class SingleInstance;
}  // namespace desktop

// Main-thread only. The tray application: one status icon with the pull-down menu, the delegate that starts
// the model and owns the login window. It does not quit when the login window closes; only "Beenden" ends it.
// It is the session's one instance: a later start hands over to it (its login window comes forward).
class KestruneApp : public QApplication {
    Q_OBJECT
public:
    // `model` makes the application's model once the event loop is about to run.
    KestruneApp(int& argc, char** argv, ModelProvider model);
    ~KestruneApp() override;

    // Claims the session (or hands over to the instance that has it and returns), shows the status icon,
    // starts the model once the event loop runs, then runs the loop.
    int run();

    AppModel& model() const { return *model_; }
    AppDelegate& delegate() const { return *delegate_; }

    // Loads Qt's own German texts (context menus of text fields, "Strg" in shortcuts) into `app`. Returns
    // whether they were found.
    static bool installGermanTranslations(QCoreApplication& app);

private:
    void updateTray();

    ModelProvider modelProvider_;
    AppModel* model_ = nullptr;
    std::unique_ptr<desktop::SingleInstance> instance_;
    std::unique_ptr<desktop::Notifications> notifications_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<MenuContent> content_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace kestrune
