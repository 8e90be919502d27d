#pragma once

#include "app/updater/UpdateManifest.h"
#include "app/updater/UpdateSettings.h"
#include "base/Clock.h"

#include <QString>

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace kestrune::platform {
class PackageInstaller;
}

namespace kestrune::updater {

// Main-thread only. What an Updater works with.
struct UpdaterOptions {
    UpdateSettings settings = UpdateSettings::fromBuild();
    // The running executable; the application's folder ("bundle") is the "*.app" folder holding its "bin".
    // Empty: the running process's own.
    QString executablePath;
    // Where packages are kept for the installer. Empty: the system's temporary folder.
    QString temporaryFolder;
    // The desktop's package installer. Null: the session's own.
    platform::PackageInstaller* packages = nullptr;
    // After an in-place update: start the new executable one second later (the command line does not).
    bool relaunch = true;
    // Ends the application after an in-place update. Empty: quit the event loop (queued).
    std::function<void()> terminate;
    // Judges a manifest's validity.
    const Clock* clock = &Clock::system();
};

// Main-thread only. Checks for, downloads, verifies and installs updates. Every refusal is an UpdateError;
// transport, file-system and process failures pass on with their own domain. Nothing is ever installed that
// did not pass every check, and the installed application is only replaced by one atomic swap.
class Updater {
public:
    explicit Updater(UpdaterOptions options = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The signed manifest of this channel, or nothing when the server offers none (any answer but 200 to the
    // manifest request, or a manifest of another channel). Throws badSignature for a missing or wrong
    // signature, the decoding error for a signed manifest that does not decode, expired for one whose
    // "expires" has passed or that has none (an old manifest served again), and transport errors.
    QCoro::Task<std::optional<UpdateManifest>> fetchManifest();

    // Both ways refuse (notNewer) a release whose version is not newer than the running one by Debian's
    // order, before anything is downloaded: a signed old release must not replace a newer one.

    // In place when the application folder and the folder holding it are writable: download, hash, unpack,
    // check the signed file list, swap, log, relaunch and terminate. Otherwise the package way when the
    // manifest names a package, else notWritable with the holding folder.
    QCoro::Task<void> installUpdate(UpdateManifest manifest);

    // Download the package, check its hash and its detached signature, then hand it to the desktop's
    // package installer.
    QCoro::Task<void> installPackage(UpdateManifest manifest);

    // The scheme as written is exactly "https" and the host, lower-cased, is the update host.
    bool isAllowedDownload(const QString& address) const;
    QString currentVersion() const { return options_.settings.currentVersion(); }

    // The application folder ("*.app") when the running program lives in one, and the folder holding it (for
    // a program outside an application folder: the folder of its executable).
    struct Location {
        std::optional<QString> bundle;
        QString folder;
    };
    Location location() const;

private:
    // Throws notNewer unless the manifest's version is newer than the running one.
    void requireNewer(const UpdateManifest& manifest) const;
    QCoro::Task<void> installInPlace(const UpdateManifest& manifest, const QString& bundle,
                                     const QString& folder);

    UpdaterOptions options_;
    std::unique_ptr<QNetworkAccessManager> session_;
};

}  // namespace kestrune::updater
