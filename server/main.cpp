/*
 * Command line entry point: main checks the arguments, and serve loads the configuration, builds
 * the server and runs it. Demo mode differs only in that prepareDemo supplies the configuration
 * path and the access details are printed before the server runs. The exit code is 0 after help or
 * a normal end, 1 after an exception and 2 for wrong arguments.
 */
#include "server/Config.h"
#include "server/Demo.h"
#include "server/Server.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "Aufruf: kestrune-server --config DATEI\n"
    "        kestrune-server --demo ORDNER\n"
    "\n"
    "  --config DATEI   startet den Server mit dieser JSON-Konfiguration\n"
    "  --demo ORDNER    legt im ORDNER eine Demo-Konfiguration mit Freigaben, Benutzer und Test-Zertifikat "
    "an\n"
    "                   (vorhandene Dateien bleiben erhalten) und startet den Server damit\n"
    "  --help           zeigt diese Hilfe\n";

int serve(const std::filesystem::path& configFile, bool demo) {
    using namespace kestrune::server;
    Config config = loadConfig(configFile);
    // Copied now because `config` is moved into the server below; both stay empty when no user is
    // configured.
    const std::string user = config.users.empty() ? std::string() : config.users.front().name;
    const std::string password = config.users.empty() ? std::string() : config.users.front().password;
    Server server(std::move(config));
    std::cout << "kestrune-server listening on " << server.url() << std::endl;
    if (demo) {
        const std::string url = server.url();
        const auto ca = configFile.parent_path() / "ca.pem";
        std::cout << "\nKestrune-Demo-Server\n"
                  << "  Adresse:   https://localhost" << url.substr(url.rfind(':')) << "\n"
                  << "  Benutzer:  " << user << "\n"
                  << "  Passwort:  " << password << "\n"
                  << "  CA-Datei:  " << ca.string() << "\n"
                  << "  (dem Client bekannt machen: KESTRUNE_EXTRA_CA_FILE=" << ca.string() << ")\n"
                  << "  Konfiguration: " << configFile.string() << "\n"
                  << "Beenden mit Strg+C.\n"
                  << std::flush;
    }
    server.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that hangs up must not kill the server with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage;
        return 0;
    }
    const bool demo = argc == 3 && std::strcmp(argv[1], "--demo") == 0;
    // argc is tested first, so argv[1] is compared only when it exists.
    if (argc != 3 || (!demo && std::strcmp(argv[1], "--config") != 0)) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        // prepareDemo runs inside the try as well, so its exceptions end in the same message and
        // exit code as those from serve.
        return serve(demo ? kestrune::server::prepareDemo(argv[2]) : std::filesystem::path(argv[2]), demo);
    } catch (const std::exception& e) {
        std::cerr << "kestrune-server: " << e.what() << '\n';
        return 1;
    }
}
