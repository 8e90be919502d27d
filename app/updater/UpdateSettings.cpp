/*
 * Copies the build's updater values into UpdateSettings and derives the host name, the manifest
 * address and the running version from them. hostName() and manifestUrl() both go through
 * hostUrl(), so they read the host setting alike.
 */
#include "app/updater/UpdateSettings.h"

namespace kestrune::updater {
namespace {

QUrl hostUrl(const QString& host) {
    // Without a scheme QUrl would take a bare name as a path and leave the host empty. A scheme
    // already given is kept.
    return QUrl(host.contains(QLatin1String("://")) ? host : QStringLiteral("https://") + host);
}

}  // namespace

UpdateSettings UpdateSettings::fromBuild(const BuildSettings& build) {
    UpdateSettings s;
    s.updateHost = build.updateHost;
    s.manifestPath = build.updateManifestPath;
    s.channel = build.updateChannel;
    s.updateKeyPem = build.updateKeyPem;
    s.codeSigningKeyPem = build.codeSigningKeyPem;
    s.packageKeyPem = build.packageKeyPem;
    s.installerIdentity = build.installerIdentity;
    s.bundleIdentifier = build.bundleIdentifier;
    s.teamIdentifier = build.teamIdentifier;
    s.productVersion = build.productVersion;
    return s;
}

QString UpdateSettings::hostName() const {
    return hostUrl(updateHost).host().toLower();
}

QUrl UpdateSettings::manifestUrl() const {
    QUrl url = hostUrl(updateHost);
    url.setPath(manifestPath);
    return url;
}

QString UpdateSettings::currentVersion() const {
    return productVersion.isEmpty() ? QStringLiteral("0.0.0") : productVersion;
}

}  // namespace kestrune::updater
