#pragma once

#include <QString>

namespace kestrune::platform {

// Main-thread only. Hands a downloaded Debian package to the desktop's package installer: PackageKit's
// session interface (org.freedesktop.PackageKit, InstallPackageFiles) when the session bus offers it,
// otherwise `xdg-open` on the file. Returns once the installer has been asked; it works on after the call.
class PackageInstaller {
public:
    virtual ~PackageInstaller() = default;

    // Throws Error(Process) naming the file and the command to install it when the desktop has neither.
    virtual void open(const QString& packagePath) = 0;

    // The session's installer.
    static PackageInstaller& system();
};

}  // namespace kestrune::platform
