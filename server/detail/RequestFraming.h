#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::server::detail {

// Any thread, not shared. Whether a request's body can be told apart from what follows it on the
// connection. A refused request is answered with `status` and the connection is closed: where its body
// ends is unknown, so nothing after its header may be read as a request, and nothing of it is acted on.
struct Framing {
    int status = 0;  // 0: the body's end is known (Content-Length, chunked, or no body); else 400 or 501
    std::string reason;
};

// Decides on the request header's framing fields before anything of the request is done.
// `transferEncodings` holds the value of every Transfer-Encoding field line in order (empty: none).
//   - Transfer-Encoding together with Content-Length, or in an HTTP/1.0 request: 400.
//   - A list that is empty or not a list of transfer codings (token, optional parameters): 400.
//   - chunked more than once, chunked with parameters, or a last coding other than chunked: 400 (only
//     chunked ends a request body; anything else would leave the rest of the connection to guesswork).
//   - chunked last, but an earlier coding (gzip, deflate, compress, identity, anything else): 501; this
//     server decodes no coding but chunked.
Framing checkFraming(const std::vector<std::string_view>& transferEncodings, bool hasContentLength,
                     unsigned httpVersion);

}  // namespace kestrune::server::detail
