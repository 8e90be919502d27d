#include "KestruneApp.h"

#include "app/model/AppModel.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MenuContent.h"
#include "app/ui/Resources.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace kestrune {

KestruneApp::KestruneApp(int& argc, char** argv) : QApplication(argc, argv) {
    setQuitOnLastWindowClosed(false);
    ensureResources();
    setApplicationName(QStringLiteral("Kestrune"));
    setWindowIcon(QIcon(QStringLiteral(":/kestrune/kestrune.png")));
}

KestruneApp::~KestruneApp() {
    // Views go before the model they observe.
    tray_.reset();
    content_.reset();
    menu_.reset();
    delegate_.reset();
}

int KestruneApp::run() {
    model_ = &AppModel::shared();
    delegate_ = std::make_unique<AppDelegate>(*model_);
    menu_ = std::make_unique<QMenu>();
    content_ = std::make_unique<MenuContent>(*model_, menu_.get(), [] { QCoreApplication::quit(); });
    tray_ = std::make_unique<QSystemTrayIcon>(MenuContent::statusIcon(model_->state()));
    tray_->setToolTip(QStringLiteral("Kestrune"));
    tray_->setContextMenu(menu_.get());
    connect(model_, &AppModel::stateChanged, tray_.get(),
            [this] { tray_->setIcon(MenuContent::statusIcon(model_->state())); });
    // A left click opens the same menu as a right click, as a status item's menu does.
    connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    menu_->popup(QCursor::pos());
                }
            });
    tray_->show();
    QTimer::singleShot(0, delegate_.get(), [this] { delegate_->applicationDidFinishLaunching(); });
    return exec();
}

}  // namespace kestrune
