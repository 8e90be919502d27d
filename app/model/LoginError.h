#pragma once

#include "base/Error.h"

namespace kestrune {

// Any thread, not shared. Outcomes of the server identity check at sign-in, as Error values of the
// LoginError domain; the code is the case's position.
namespace LoginError {

enum Case : int {
    unreachable = 0,
    notKestrune = 1,
};

QString message(Case c);
Error make(Case c);

}  // namespace LoginError

}  // namespace kestrune
