#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace kestrune {

class AppModel;
class LoginView;
class StatusWindow;

// Main-thread only. Starts the model after launch and owns the one login window and the one status window,
// each created on first need and from then on only hidden and shown again (the form keeps what was typed).
// The login window is for signing in only: once the model has an account that is not refused, it closes,
// also when the sign-in came from the command line.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // `quit` is what "Beenden" in the status window runs.
    explicit AppDelegate(AppModel& model, std::function<void()> quit = {}, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Hands the model the way to open the login window, then starts it.
    void applicationDidFinishLaunching();
    // Opens the login window or brings it to the front.
    void showLoginWindow();
    // Opens the status window or brings it to the front.
    void showStatusWindow();
    // What a second start and the application menu open: the status window while signed in, else the
    // login window.
    void showMainWindow();
    // Where no tray exists, the status window takes its place after a sign-in.
    void setStatusWindowAfterLogin(bool show) { statusAfterLogin_ = show; }

    QWidget* loginWindow() const { return loginWindow_.get(); }
    LoginView* loginView() const { return loginView_; }
    StatusWindow* statusWindow() const { return statusWindow_.get(); }

private:
    void closeLoginWhenSignedIn();

    AppModel& model_;
    std::function<void()> quit_;
    std::unique_ptr<StatusWindow> statusWindow_;
    bool statusAfterLogin_ = false;
    std::unique_ptr<QWidget> loginWindow_;
    LoginView* loginView_ = nullptr;
};

}  // namespace kestrune
