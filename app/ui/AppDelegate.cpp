#include "AppDelegate.h"

#include "app/model/AppModel.h"
#include "app/ui/LoginView.h"
#include "app/ui/StatusWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace kestrune {

AppDelegate::AppDelegate(AppModel& model, std::function<void()> quit, QObject* parent)
    : QObject(parent), model_(model), quit_(std::move(quit)) {
    connect(&model_, &AppModel::stateChanged, this, &AppDelegate::closeLoginWhenSignedIn);
}

void AppDelegate::closeLoginWhenSignedIn() {
    // A sign-in that finished elsewhere (the command line, a second form) leaves nothing to type here. The
    // form's own attempt closes the window itself once it has finished.
    if (!loginWindow_ || !loginWindow_->isVisible() || !model_.account() || !model_.state().isConnected() ||
        (loginView_ && loginView_->isBusy())) {
        return;
    }
    loginWindow_->close();
    if (statusAfterLogin_) {
        showStatusWindow();
    }
}

void AppDelegate::showStatusWindow() {
    if (!statusWindow_) {
        statusWindow_ = std::make_unique<StatusWindow>(model_, quit_);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(0, 0), statusWindow_->size());
            frame.moveCenter(screen->availableGeometry().center());
            statusWindow_->move(frame.topLeft());
        }
    }
    statusWindow_->show();
    statusWindow_->raise();
    statusWindow_->activateWindow();
}

void AppDelegate::showMainWindow() {
    if (model_.account()) {
        showStatusWindow();
    } else {
        showLoginWindow();
    }
}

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
                    if (weak->statusAfterLogin_) {
                        weak->showStatusWindow();
                    }
                }
            },
            window.get());
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(loginView_);
        // 420 wide and at least 360 high, not resizable by hand; a longer error (three lines) makes the
        // window taller instead of squeezing the form out of its top. The height follows the wrapped text
        // (the layout asks the labels their height for the fixed width).
        loginView_->setMinimumHeight(360);
        layout->setSizeConstraint(QLayout::SetFixedSize);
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
