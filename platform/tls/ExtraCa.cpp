/*
 * Widens Qt's default trust list by a PEM file; an unset or empty variable leaves it untouched.
 */
#include "ExtraCa.h"

#include <QSslConfiguration>
#include <QtGlobal>

namespace kestrune::tls {

void installExtraCaFromEnvironment() {
    const QString file = qEnvironmentVariable("KESTRUNE_EXTRA_CA_FILE");
    if (file.isEmpty()) {
        return;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!config.addCaCertificates(file, QSsl::Pem)) {
        qWarning("KESTRUNE_EXTRA_CA_FILE: no certificate read from %s", qUtf8Printable(file));
        return;
    }
    // The edited configuration is a copy, so nothing counts until it is set back.
    QSslConfiguration::setDefaultConfiguration(config);
}

}  // namespace kestrune::tls
