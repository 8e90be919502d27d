#pragma once

#include "base/Error.h"

namespace kestrune::fp::host {

// Any thread. The one translation of the errors the extension reports (file-provider and Cocoa codes,
// passed-on file-system errors) into the errno a file operation returns to the kernel. Every FUSE reply
// that carries an error goes through it. It reads only those domains (and, for cannotSynchronize, whether
// the cause is the server's "locked" answer); any other error is EIO.
int errnoForError(const Error& error);

}  // namespace kestrune::fp::host
