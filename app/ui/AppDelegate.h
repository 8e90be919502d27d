#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace kestrune {

class AppModel;
class LoginView;

// Main-thread only. Starts the model after launch and owns the one login window, created on first need and
// from then on only hidden and shown again, so the form keeps what was typed.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(AppModel& model, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Hands the model the way to open the login window, then starts it.
    void applicationDidFinishLaunching();
    // Opens the login window or brings it to the front.
    void showLoginWindow();

    QWidget* loginWindow() const { return loginWindow_.get(); }
    LoginView* loginView() const { return loginView_; }

private:
    AppModel& model_;
    std::unique_ptr<QWidget> loginWindow_;
    LoginView* loginView_ = nullptr;
};

}  // namespace kestrune
