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
};

// `path` is used by notWritable only: the folder that holds the application.
QString message(Case c, const QString& path = {});
Error make(Case c, const QString& path = {});
bool is(const Error& error, Case c);

}  // namespace UpdateError

}  // namespace kestrune
