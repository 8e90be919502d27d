#pragma once

#include <QApplication>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace kestrune {

class AppDelegate;
class AppModel;
class MenuContent;

// Main-thread only. The tray application: one status icon with the pull-down menu, the delegate that starts
// the model and owns the login window. It does not quit when the login window closes; only "Beenden" ends it.
class KestruneApp : public QApplication {
    Q_OBJECT
public:
    KestruneApp(int& argc, char** argv);
    ~KestruneApp() override;

    // Shows the status icon, starts the model once the event loop runs, then runs the loop.
    int run();

    AppModel& model() const { return *model_; }
    AppDelegate& delegate() const { return *delegate_; }

private:
    AppModel* model_ = nullptr;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<MenuContent> content_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace kestrune
