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
// The mapped error keeps the original error's description, so the user still reads why, and its domain and
// code as its cause (Error::cause), so whoever needs more detail reads data, never text. The API's `locked`
// also sets ErrorReason::kLocked, from which the drive picks EBUSY without knowing the server's codes.
Error mapError(const Error& error);

// The APIError case behind an error that mapError produced (or behind an API error itself), read from its
// cause. Nothing for errors that did not come from a server answer (transport, file system, decoding, errors
// the extension raised itself).
std::optional<APIError> underlyingApiError(const Error& error);

// Errors the extension raises itself.
Error fileProviderError(int code);  // NSFileProviderErrorDomain with a German text
Error cocoaError(int code);         // NSCocoaErrorDomain 513 or 3328 with a German text

}  // namespace kestrune
