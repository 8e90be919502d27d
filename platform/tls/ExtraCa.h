#pragma once

namespace kestrune::tls {

// Main-thread only, before any network object exists. Adds the CA certificates of the PEM file named by
// KESTRUNE_EXTRA_CA_FILE to Qt's default TLS configuration. System roots stay trusted and verification stays
// on; the variable exists so that test processes trust the test CA and nothing else does.
void installExtraCaFromEnvironment();

}  // namespace kestrune::tls
