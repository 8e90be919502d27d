#pragma once

#include "base/BuildSettings.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace kestrune::updater {

// Any thread, not shared. The build's updater settings; tests pass their own host and keys.
struct UpdateSettings {
    QString updateHost;  // "https://host[:port]" (or a bare host name)
    QString manifestPath;
    QString channel;
    QByteArray updateKeyPem;       // verifies the manifest
    QByteArray codeSigningKeyPem;  // verifies a bundle's file list
    QByteArray packageKeyPem;      // verifies a package's detached signature
    QString installerIdentity;     // the identity a package signature must name
    QString bundleIdentifier;
    QString teamIdentifier;
    QString productVersion;

    // Fixed caps, so that a hostile or broken server cannot fill memory or the disk.
    qint64 maxManifestBytes = 1024 * 1024;
    qint64 maxSignatureBytes = 4 * 1024;
    qint64 maxDownloadBytes = qint64(2) << 30;

    static UpdateSettings fromBuild(const BuildSettings& build = BuildSettings::defaults());

    // The update host's name, lower-cased.
    QString hostName() const;
    QUrl manifestUrl() const;
    // The running version; "0.0.0" when the build has none.
    QString currentVersion() const;
};

}  // namespace kestrune::updater
