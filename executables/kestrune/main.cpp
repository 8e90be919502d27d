// Entry of `kestrune`: a command when the arguments name one, otherwise the tray application.
#include "app/cli/CommandLine.h"
#include "app/ui/KestruneApp.h"
#include "platform/process/DescriptorLimit.h"
#include "platform/tls/ExtraCa.h"

#include <cstdio>

int main(int argc, char** argv) {
    // Before anything opens a descriptor: every tunnel connection costs two, and `run` serves them too.
    kestrune::platform::raiseDescriptorLimit();
    if (const std::optional<int> code = kestrune::cli::runCommand(argc, argv)) {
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
    kestrune::KestruneApp app(argc, argv);
    kestrune::tls::installExtraCaFromEnvironment();
    return app.run();
}
