#pragma once

#include "access/APIError.h"
#include "base/Error.h"

#include <optional>

namespace kestrune {

// Turns any failure into what the file-provider service understands:
//
//   API badServer, unauthorized                       → NSFileProviderErrorDomain -1000 (notAuthenticated)
//   API forbidden                                     → NSCocoaErrorDomain 513 (no write permission)
//   API notFound                                      → NSFileProviderErrorDomain -1005 (noSuchItem)
//   API locked, conflict                              → NSFileProviderErrorDomain -2005 (cannotSynchronize)
//   API server(status ≥ 500)                          → NSFileProviderErrorDomain -1004 (serverUnreachable)
//   Network (no connection, time-out, TLS, …)         → NSFileProviderErrorDomain -1004
//   NSFileProviderErrorDomain, NSCocoaErrorDomain,
//   Posix (the local file system)                     → unchanged
//   anything else (invalidResponse, server(< 500),
//   Decoding, MetadataStore, …)                       → NSFileProviderErrorDomain -2005
//
// The mapped error always keeps the original error's description, so the user still reads why. Several causes
// share cannotSynchronize; underlyingApiError() tells them apart again for whoever needs more detail (the
// drive, to pick an errno: a file held open elsewhere is `locked`).
Error mapError(const Error& error);

// The APIError case behind an error that mapError produced (or behind an API error itself): recovered from
// the description, which mapError keeps verbatim and which is fixed per case. Nothing for errors that did not
// come from a server answer (transport, file system, decoding, errors the extension raised itself).
std::optional<APIError> underlyingApiError(const Error& error);

// Errors the extension raises itself.
Error fileProviderError(int code);  // NSFileProviderErrorDomain with a German text
Error cocoaError(int code);         // NSCocoaErrorDomain 513 or 3328 with a German text

}  // namespace kestrune
