/*
 * Maps an errno value to fixed German wording plus the number, whatever the process locale.
 */
#include "helper/Failure.h"

#include <cerrno>

namespace kestrune::helper {

// Reads only the value passed in, so callers must save errno before a cleanup call such as close()
// can overwrite it.
std::string describeErrno(int err) {
    const char* text = nullptr;
    switch (err) {
        case EACCES:
        case EPERM:
            text = "Zugriff verweigert";
            break;
        case ENOENT:
            text = "Datei oder Verzeichnis nicht gefunden";
            break;
        case ENOSPC:
            text = "Kein Speicherplatz mehr auf dem Gerät";
            break;
        case EROFS:
            text = "Dateisystem ist nur lesbar";
            break;
        case EBUSY:
            text = "Gerät oder Ressource belegt";
            break;
        case EIO:
            text = "Ein-/Ausgabefehler";
            break;
        case EADDRINUSE:
            text = "Adresse wird bereits verwendet";
            break;
        case EADDRNOTAVAIL:
            text = "Adresse nicht verfügbar";
            break;
        case EISDIR:
            text = "Ist ein Verzeichnis";
            break;
        // Process limit and system-wide limit share one text; the appended number (24 or 23 on
        // Linux) tells them apart.
        case EMFILE:
        case ENFILE:
            text = "Zu viele offene Dateien";
            break;
        default:
            // Keeps `text` non-null for the std::string below; ENOTDIR, for example, gives
            // "Systemfehler (20)" on Linux.
            text = "Systemfehler";
            break;
    }
    return std::string(text) + " (" + std::to_string(err) + ")";
}

}  // namespace kestrune::helper
