#pragma once

#include "base/Error.h"

namespace kestrune {

// Any thread, not shared. The updater's refusals as Error values of the UpdateError domain; the code is the
// case's position. Transport, file-system and decoding failures keep their own domains.
namespace UpdateError {

enum Case : int {
    notWritable = 0,
    badSignature = 1,
    badHost = 2,
    hashMismatch = 3,
    badCodeSignature = 4,
    unzip = 5,
    // Beyond the cases above: refusals that keep an older release, or an old manifest, from being installed.
    notNewer = 6,  // the offered release is not newer than the running one
    expired = 7,   // the manifest's signed validity has ended, or it has none
};

// `detail` is used by notWritable (the folder that holds the application) and notNewer (the offered
// version; see notNewerThan).
QString message(Case c, const QString& detail = {});
Error make(Case c, const QString& detail = {});
// notNewer with the offered and the running version.
Error notNewerThan(const QString& offered, const QString& running);
bool is(const Error& error, Case c);

}  // namespace UpdateError

}  // namespace kestrune
