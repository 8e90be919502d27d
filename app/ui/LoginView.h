#pragma once

#include <QWidget>

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kestrune {

class AppModel;

// Main-thread only. The sign-in form: server, user name and password, the "Verbinden" button and the last
// attempt's error. Its texts live as long as the form (the login window only hides), and each time it is
// shown it fills server and user name from the signed-in or stored account.
class LoginView : public QWidget {
    Q_OBJECT
public:
    LoginView(AppModel& model, std::function<void()> onDone, QWidget* parent = nullptr);

    QLineEdit* serverField() const { return server_; }
    QLineEdit* usernameField() const { return username_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* connectButton() const { return connect_; }
    const std::optional<QString>& error() const { return error_; }
    // What the model says when the password was refused (the tray shows it; the form's line stays empty
    // until an attempt).
    std::optional<QString> reason() const;
    bool isBusy() const { return busy_; }

    // What pressing "Verbinden" runs; finishes when the attempt has ended.
    QCoro::Task<void> submit();
    // Server (without "https://") and user name from the model's account, else from the stored one.
    QCoro::Task<void> fillFromAccount();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void setBusy(bool busy);
    // The sign-out question before switching accounts; true for "Trotzdem abmelden".
    QCoro::Task<bool> askToSwitch(QString risk);
    void setError(std::optional<QString> error);
    void updateButton();
    void showReason();
    // The cursor goes where typing is needed: the first empty field (the password after a refusal).
    void focusFirstEmptyField();

    AppModel& model_;
    std::function<void()> onDone_;
    std::optional<QString> error_;
    bool busy_ = false;

    QWidget* fields_ = nullptr;
    QLineEdit* server_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QLabel* reasonLabel_ = nullptr;
    bool attempted_ = false;
    QProgressBar* spinner_ = nullptr;
    QPushButton* connect_ = nullptr;
};

}  // namespace kestrune
