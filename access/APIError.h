#pragma once

#include "base/Error.h"

#include <optional>

namespace kestrune {

// The server's answers that are not success, as shown to the user. Values of ErrorDomain::kApi carry
// code = case × 1000 + HTTP status (the status only for `server`), so `apiErrorOf` and `apiStatusOf` can
// read them back from any Error.
enum class APIError {
    server,  // any status not listed below; the status is part of the text
    badServer,
    unauthorized,
    forbidden,
    notFound,
    locked,
    conflict,
    invalidResponse,
};

// The error value of `error` with its German text; `status` matters only for APIError::server.
Error makeError(APIError error, int status = 0);

// The case of an Error of the API domain; nothing for transport, decoding, file or other errors.
std::optional<APIError> apiErrorOf(const Error& error);
// The HTTP status of an APIError::server value; 0 for every other error.
int apiStatusOf(const Error& error);

}  // namespace kestrune
