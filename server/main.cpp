#include "server/Config.h"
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

int serve(const std::filesystem::path& configFile) {
    using namespace kestrune::server;
    Server server(loadConfig(configFile));
    std::cout << "kestrune-server listening on " << server.url() << std::endl;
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
    if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        return serve(argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "kestrune-server: " << e.what() << '\n';
        return 1;
    }
}
