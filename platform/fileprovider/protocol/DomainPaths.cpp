#include "DomainPaths.h"

#include "platform/files/PrivateFiles.h"

#include <QDir>
#include <QStandardPaths>

namespace kestrune::fp {
namespace {
QString base(QStandardPaths::StandardLocation location) {
    return QStandardPaths::writableLocation(location) + QStringLiteral("/Kestrune");
}
}  // namespace

QString domainDataDirectory(const QString& id) {
    return base(QStandardPaths::GenericDataLocation) + u'/' + id;
}
QString domainCacheDirectory(const QString& id) {
    return base(QStandardPaths::GenericCacheLocation) + u'/' + id;
}
QString domainTemporaryDirectory(const QString& id) {
    return domainCacheDirectory(id) + QStringLiteral("/tmp");
}
QString domainSocketPath(const QString& id) {
    // The folder the application's own lock lives in, so that the same fallback applies to both.
    return platform::appRuntimeFolder() + u'/' + id + QStringLiteral(".sock");
}
QString domainRegistryPath() {
    return base(QStandardPaths::GenericDataLocation) + QStringLiteral("/domains.json");
}

}  // namespace kestrune::fp
