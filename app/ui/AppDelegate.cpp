#include "AppDelegate.h"

#include "app/model/AppModel.h"
#include "app/ui/LoginView.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace kestrune {

AppDelegate::AppDelegate(AppModel& model, QObject* parent) : QObject(parent), model_(model) {}

AppDelegate::~AppDelegate() {
    // The model outlives the shell; it must not call into a delegate that is gone.
    model_.showLogin = nullptr;
}

void AppDelegate::applicationDidFinishLaunching() {
    QPointer<AppDelegate> weak(this);
    model_.showLogin = [weak] {
        if (weak) {
            weak->showLoginWindow();
        }
    };
    model_.start();
}

void AppDelegate::showLoginWindow() {
    if (!loginWindow_) {
        auto window = std::make_unique<QWidget>(
            nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
        window->setWindowTitle(QStringLiteral("Kestrune"));
        window->setWindowIcon(QIcon(QStringLiteral(":/kestrune/kestrune.png")));
        QPointer<AppDelegate> weak(this);
        loginView_ = new LoginView(
            model_,
            [weak] {
                if (weak && weak->loginWindow_) {
                    weak->loginWindow_->close();
                }
            },
            window.get());
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(loginView_);
        // 420 × 360 and not resizable; the form's lines are laid out to fit, an error included.
        window->setFixedSize(420, 360);
        // Closing hides the window; the form and its texts stay.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(0, 0), window->size());
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
        loginWindow_ = std::move(window);
    }
    loginWindow_->show();
    loginWindow_->raise();
    loginWindow_->activateWindow();
}

}  // namespace kestrune
