#include "KestruneApp.h"

#include "app/cli/CommandLine.h"
#include "app/model/AppModel.h"
#include "app/model/InstanceRequests.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MenuContent.h"
#include "app/ui/Resources.h"
#include "base/Error.h"
#include "platform/desktop/Notifications.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/log/Log.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>

#include <cstdio>

namespace kestrune {

KestruneApp::KestruneApp(int& argc, char** argv, ModelProvider model)
    : QApplication(argc, argv), modelProvider_(std::move(model)) {
    setQuitOnLastWindowClosed(false);
    ensureResources();
    setApplicationName(QStringLiteral("Kestrune"));
    setDesktopFileName(QStringLiteral("de.halvorn-it.KestruneMac"));
    setWindowIcon(QIcon(QStringLiteral(":/kestrune/kestrune.png")));
    installGermanTranslations(*this);
}

KestruneApp::~KestruneApp() {
    // Views go before the model they observe; the session is given up last.
    tray_.reset();
    content_.reset();
    menu_.reset();
    delegate_.reset();
    instance_.reset();
}

bool KestruneApp::installGermanTranslations(QCoreApplication& app) {
    // Every text of the application is German, whatever the session's locale: Qt's own texts follow suit.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::German), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        log::error("Übersetzungen: %s", "qtbase_de.qm nicht gefunden");
        delete translator;
        return false;
    }
    app.installTranslator(translator);
    return true;
}

void KestruneApp::updateTray() {
    if (!tray_) {
        return;
    }
    tray_->setIcon(MenuContent::trayIcon(MenuContent::trayStatus(model_->state(), model_->sync())));
    tray_->setToolTip(MenuContent::toolTip(*model_));
}

int KestruneApp::run() {
    instance_ = std::make_unique<desktop::SingleInstance>();
    bool claimed = false;
    try {
        claimed = instance_->claim([this](QJsonObject request) -> QCoro::Task<QJsonObject> {
            instance::InstanceRole role;
            role.tray = true;
            QPointer<AppDelegate> delegate(delegate_.get());
            role.show = [delegate] {
                if (delegate) {
                    delegate->showMainWindow();
                }
            };
            role.quit = [] { cli::quitAfterShutdown(); };
            if (!model_) {
                co_return QJsonObject{{QStringLiteral("ok"), false},
                                      {QStringLiteral("error"), QStringLiteral("Kestrune startet gerade.")}};
            }
            QJsonObject reply = co_await instance::serveInstanceRequest(*model_, role, std::move(request));
            co_return reply;
        });
    } catch (...) {
        // Without the lock folder nothing can tell two starts apart; the tray runs all the same.
        log::error("Sitzung: %s",
                   qUtf8Printable(currentExceptionAsError(std::current_exception()).description()));
        claimed = true;
    }
    if (!claimed) {
        // Started a second time (autostart plus a click in the application list): the running one takes over.
        std::optional<QJsonObject> reply;
        try {
            reply = desktop::SingleInstance::ask(
                desktop::SingleInstance::defaultFolder(),
                QJsonObject{{QStringLiteral("command"), QStringLiteral("show")}}, std::chrono::seconds(10));
        } catch (...) {
            std::fprintf(stderr, "%s\n",
                         qUtf8Printable(currentExceptionAsError(std::current_exception()).description()));
            return 1;
        }
        if (!reply) {
            std::fprintf(stderr, "Kestrune ist gerade beendet worden; bitte noch einmal starten.\n");
            return 1;
        }
        const instance::InstanceReply answer = instance::readInstanceReply(*reply);
        for (const QString& line : answer.lines) {
            std::fprintf(stdout, "%s\n", qUtf8Printable(line));
        }
        if (!answer.ok) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(answer.error));
        }
        return answer.ok ? 0 : 1;
    }

    model_ = &modelProvider_();
    cli::quitOnTerminationSignals();
    cli::setQuitModel(model_);
    const auto quit = [] { cli::quitAfterShutdown(); };
    delegate_ = std::make_unique<AppDelegate>(*model_, quit);
    menu_ = std::make_unique<QMenu>();
    content_ = std::make_unique<MenuContent>(*model_, menu_.get(), quit);
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());
    updateTray();
    connect(model_, &AppModel::changed, tray_.get(), [this] { updateTray(); });
    // A left click opens the same menu as a right click, as a status item's menu does.
    connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    menu_->popup(QCursor::pos());
                }
            });
    tray_->show();
    const bool haveTray = QSystemTrayIcon::isSystemTrayAvailable();
    // No tray to click (a desktop without a StatusNotifier host or system tray): the status window is the
    // way in, after the sign-in too, and the application menu's entry brings it back once closed.
    delegate_->setStatusWindowAfterLogin(!haveTray);
    QTimer::singleShot(0, delegate_.get(), [this, haveTray] {
        delegate_->applicationDidFinishLaunching();
        if (!haveTray) {
            notifications_ = std::make_unique<desktop::Notifications>();
            notifications_->notify(
                QStringLiteral("Kestrune läuft ohne Symbol im Infobereich"),
                QStringLiteral("Diese Arbeitsumgebung zeigt keinen Infobereich (Tray). Das Fenster "
                               "»Kestrune« zeigt den Stand; das Anwendungsmenü öffnet es wieder."));
            // Signed out, start() has asked for the login window already.
            QPointer<AppModel> model(model_);
            QPointer<AppDelegate> delegate(delegate_.get());
            [](QPointer<AppModel> m, QPointer<AppDelegate> d) -> QCoro::Task<void> {
                const std::optional<Account> stored = co_await m->storedAccount();
                if (m && d && stored) {
                    d->showStatusWindow();
                }
            }(model, delegate);
        }
    });
    return exec();
}

}  // namespace kestrune
