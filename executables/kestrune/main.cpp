// Entry of `kestrune`: a command when the arguments name one, otherwise the tray application. The one place
// where the application's model is put together with the real services.
#include "app/cli/CommandLine.h"
#include "app/model/AppModel.h"
#include "app/ui/KestruneApp.h"
#include "app/updater/Updater.h"
#include "base/BuildSettings.h"
#include "platform/desktop/Notifications.h"
#include "platform/fileprovider/manager/FileProviderManager.h"
#include "platform/process/DescriptorLimit.h"
#include "platform/tls/ExtraCa.h"
#include "platform/workspace/Workspace.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

using namespace kestrune;

// Main-thread only. The real services of the application's model: the secret store, the FUSE drive
// processes, the desktop workspace, Qt timers, the updater and desktop notifications. Owned by the
// application object, so the drive processes are stopped while the event loop still exists; members go in
// reverse order, the model before what it uses.
struct ApplicationParts : QObject {
    explicit ApplicationParts(QObject* parent)
        : QObject(parent),
          manager(managerOptions(this)),
          domains(makeFileProviderDomainService(manager)),
          model(AppModelServices{
              domains.get(), &workspace, &TimerFactory::qt(), &Clock::system(), &AccountStore::secretStore(),
              LoginItem(BuildSettings::defaults().bundleIdentifier, QCoreApplication::applicationFilePath()),
              &updater, &notifications}) {}
    // Each drive starts with the user's settings as the model keeps them (asked only once the model exists:
    // drives are started by its launch and sign-in).
    static fp::FileProviderManagerOptions managerOptions(ApplicationParts* parts) {
        fp::FileProviderManagerOptions options;
        options.driveSettings = [parts] { return parts->model.drive().driveSettings(); };
        return options;
    }

    fp::FileProviderManager manager;
    std::unique_ptr<DomainService> domains;
    Workspace workspace;
    updater::Updater updater;
    desktop::Notifications notifications;
    AppModel model;
};

// Made once, on first use, below the application object (which must exist by then).
AppModel& applicationModel() {
    static ApplicationParts* parts = new ApplicationParts(QCoreApplication::instance());
    return parts->model;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor: every tunnel connection costs two, and `run` serves them too.
    platform::raiseDescriptorLimit();
    if (const std::optional<int> code = cli::runCommand(argc, argv, &applicationModel)) {
        return *code;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs(
            "Keine grafische Sitzung: ohne Tray mit »kestrune run --no-tray« starten "
            "(siehe »kestrune --help«).\n",
            stderr);
        return 2;
    }
    KestruneApp app(argc, argv, &applicationModel);
    tls::installExtraCaFromEnvironment();
    return app.run();
}
