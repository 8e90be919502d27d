/*
 * Serves one client connection over TLS, from the handshake to the last answer. Session::run()
 * reads a request header, checks how the body is framed and calls handle(), which applies injected
 * faults and passes the request to route(); the chosen handler works on files or tunnels and
 * answers through sendBody() or sendFile(). Handlers report failures by throwing HttpError, and
 * their bool result says whether the connection may carry another request. bodyState_ ties these
 * steps together: it records whether the request body has been read to its end, without which the
 * next header could not be found.
 */
#include "server/detail/HttpSession.h"

#include "server/Auth.h"
#include "server/Files.h"
#include "server/detail/RequestFraming.h"
#include "server/detail/Streams.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kestrune::server::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

// Yields the error code as a value instead of throwing. It is used where a failure is handled on
// the spot; operations awaited with plain use_awaitable throw system_error, which ends the
// connection in run().
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// One byte range of a download ("bytes=first-last", "bytes=first-", "bytes=-suffix"). Several ranges, other
// units and malformed values are ignored (the whole file is sent), as HTTP allows.
struct ByteRange {
    // `whole` also stands for a header that is ignored; `unsatisfiable` leads to a 416 answer.
    enum class Kind { whole, range, unsatisfiable };
    Kind kind = Kind::whole;
    // Both ends are inclusive and have a meaning only for Kind::range.
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

std::optional<std::uint64_t> parseDigits(std::string_view text) {
    // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so no accepted
    // length can overflow.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so the end must be checked too:
    // "12a" is refused rather than read as 12.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// For a file of 1000 bytes, "bytes=200-299" gives 200 to 299, "bytes=-300" gives 700 to 999,
// "bytes=900-5000" gives 900 to 999, and "bytes=1000-" is unsatisfiable.
ByteRange parseByteRange(std::string_view value, std::uint64_t size) {
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    constexpr std::string_view kUnit = "bytes=";
    if (value.size() <= kUnit.size() || !beast::iequals(value.substr(0, kUnit.size()), kUnit)) {
        return {};
    }
    value.remove_prefix(kUnit.size());
    const std::size_t dash = value.find('-');
    if (value.find(',') != std::string_view::npos || dash == std::string_view::npos) {
        return {};
    }
    const std::string_view from = value.substr(0, dash);
    const std::string_view to = value.substr(dash + 1);
    ByteRange range;
    range.kind = ByteRange::Kind::range;
    if (from.empty()) {
        const auto suffix = parseDigits(to);
        if (!suffix) {
            return {};
        }
        // An empty file has no last byte; leaving here also keeps size - 1 below from wrapping
        // around.
        if (*suffix == 0 || size == 0) {
            range.kind = ByteRange::Kind::unsatisfiable;
            return range;
        }
        // A suffix longer than the file means all of it: 5000 of 1000 bytes gives first = 0.
        range.first = size - std::min(*suffix, size);
        range.last = size - 1;
        return range;
    }
    const auto first = parseDigits(from);
    // An open end becomes the largest number and is cut to the last byte of the file further down.
    const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parseDigits(to);
    if (!first || !last || *last < *first) {
        return {};
    }
    // With size 0 each start is refused here, so size - 1 below cannot wrap.
    if (*first >= size) {
        range.kind = ByteRange::Kind::unsatisfiable;
        return range;
    }
    range.first = *first;
    range.last = std::min(*last, size - 1);
    return range;
}
constexpr auto kIdle = 120s;          // keep-alive connection without a request
constexpr auto kTransferStall = 60s;  // one chunk of a body in either direction
// Each chunk of a download or a raw upload must pass within kTransferStall, so the two values set
// the slowest accepted peer: 1048576 bytes in 60 seconds, about 17 KB/s.
constexpr std::size_t kChunk = 1 << 20;
// Serves both as the parser's limit for a header and as the size of the read that waits for a
// request to begin.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kControlBodyLimit = 1 << 20;

// The serializer escapes quotes and control characters, so exception texts can be passed in as
// they are.
std::string errorBody(std::string_view message) {
    boost::json::object o;
    o["error"] = message;
    return boost::json::serialize(o);
}

// The comparison is case-sensitive; an extension not listed here falls back to plain bytes.
std::string_view contentTypeFor(const fs::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".png") {
        return "image/png";
    }
    if (ext == ".jpg" || ext == ".jpeg") {
        return "image/jpeg";
    }
    if (ext == ".svg") {
        return "image/svg+xml";
    }
    if (ext == ".icns") {
        return "image/icns";
    }
    return "application/octet-stream";
}

// The value is parsed as unsigned and range-checked before it is narrowed, so 65536 is refused
// instead of turning into 0. Empty text, signs and trailing characters are refused too.
std::optional<std::uint16_t> parsePort(std::string_view s) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool headerHasToken(std::string_view value, std::string_view token) {
    // Comma-separated, case-insensitive ("keep-alive, Upgrade").
    std::size_t pos = 0;
    // "<=" lets a trailing comma produce one last empty item; after the final item pos is size +
    // 1, which ends the loop.
    while (pos <= value.size()) {
        std::size_t end = value.find(',', pos);
        if (end == std::string_view::npos) {
            end = value.size();
        }
        std::string_view item = value.substr(pos, end - pos);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        if (beast::iequals(item, token)) {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// Any thread, not shared: used only by the coroutine of its connection, on that connection's worker thread
// (one io_context per thread, so no strand is needed). One client connection.
class Session {
public:
    // Members are initialized in the order of their declaration: loopback_ reads the socket before
    // stream_ takes it, and stream_ reads context->tls before ctx_ takes the pointer. Reordering
    // the fields would read from moved-from objects.
    Session(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
            std::shared_ptr<ConnectionLimits::Ticket> ticket)
        : loopback_(isLoopback(socket)),
          stream_(std::move(socket), context->tls),
          ctx_(std::move(context)),
          ticket_(std::move(ticket)) {}

    // On the session's own thread: ends a connection chosen to make room for another of its address.
    void abandon() {
        beast::error_code ignored;
        // Closing the socket makes the pending read or handshake in run() finish with an error,
        // and the coroutine then leaves by its usual path.
        stream_.next_layer().socket().close(ignored);
    }

    // Requests are handled strictly one after another; the loop ends when a read fails, a request
    // is refused for its framing, or handle() returns false.
    awaitable<void> run() {
        // One time for the handshake and the first request byte together: a connection that has not shown
        // it is a client by then is closed, and until then it may be closed to make room.
        stream_.next_layer().expires_after(ctx_->config.handshakeTimeout);
        auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (hec) {
            co_return;
        }
        ticket_->handshakeDone();
        // Statistics about resumed TLS sessions are kept only when the control endpoints are
        // configured.
        if (ctx_->config.control) {
            ctx_->control.countConnection(SSL_session_reused(stream_.native_handle()) == 1);
        }
        bool first = true;
        for (;;) {
            http::request_parser<http::empty_body> parser;
            parser.header_limit(kHeaderLimit);
            // Uploads may have any size. A handler that collects a body in memory has to set a
            // limit of its own, as handleControl() does.
            parser.body_limit(boost::none);
            // A client may send its next request before the last answer arrived. Those bytes are
            // here already, so there is nothing to wait for.
            if (buffer_.size() == 0) {
                // A kept-alive connection may wait long for its next request; once that begins, its header
                // must follow within the header time, so a trickling client cannot hold the connection.
                if (!first) {
                    stream_.next_layer().expires_after(kIdle);
                }
                // Reads at least one byte apart from the header parser, because the first byte is
                // the moment at which the ticket becomes proven and the header time starts.
                auto [rec, got] = co_await stream_.async_read_some(buffer_.prepare(kHeaderLimit), kTuple);
                if (rec) {
                    break;
                }
                buffer_.commit(got);
            }
            // Asked for the first request only: a proven ticket is no longer in the list from
            // which connections are chosen to make room.
            if (first && !ticket_->requestBegan()) {
                break;  // it was chosen to make room before its request came
            }
            first = false;
            // Replaces the handshake or idle deadline that was running while the request had not
            // begun.
            stream_.next_layer().expires_after(ctx_->config.headerTimeout);
            auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
            if (ec) {
                // Parser errors share one category. A timeout or a reset belongs to another, and
                // then there is nobody left to answer.
                if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
                    // A malformed request gets an answer before the connection closes.
                    req_ = {};
                    // There is no parser to read a body from, so the state must keep
                    // finishRequestBody() from trying. The fresh req_ has keepAlive false, which
                    // makes the answer announce the close.
                    bodyState_ = BodyState::consumed;
                    co_await sendError(400, "malformed request");
                }
                break;
            }
            // Beast reads a body as chunked only when chunked is the last coding, and otherwise as if there
            // were none: the body would then be taken for the next request. Decide before anything is done.
            std::vector<std::string_view> codings;
            // Transfer-Encoding may appear in several header fields; all of their values go into
            // the check, in the order received.
            const auto [from, to] = parser.get().equal_range(http::field::transfer_encoding);
            for (auto field = from; field != to; ++field) {
                codings.push_back(field->value());
            }
            const Framing framing =
                checkFraming(codings, parser.get().find(http::field::content_length) != parser.get().end(),
                             parser.get().version());
            if (framing.status != 0) {
                req_ = {};
                // The answer uses the client's HTTP version; the other fields stay at their
                // defaults, keepAlive = false among them.
                req_.version = parser.get().version();
                bodyState_ = BodyState::broken;  // so the answer says close and nothing more is read
                // A fault left over from the previous request on this connection must not cut or
                // swallow this answer.
                dropBudget_.reset();
                dropAnswer_ = false;
                co_await sendError(framing.status, framing.reason);
                break;
            }
            // Points at a local of this loop round, so it is valid only while handle() runs and is
            // cleared right after.
            parser_ = &parser;
            // A parser that is done after the header has no body to wait for, as with a plain GET.
            bodyState_ = parser.is_done() ? BodyState::consumed : BodyState::pending;
            // Injected faults apply to a single request; what the previous one set is cleared here
            // before handle() may set new ones.
            dropBudget_.reset();
            dropAnswer_ = false;
            noLength_ = false;
            pause_.reset();
            bool keep = false;
            try {
                keep = co_await handle();
            } catch (const boost::system::system_error&) {
                // Nothing can be sent any more; the loop ends and the socket is closed below.
                keep = false;  // the connection broke
            }
            parser_ = nullptr;
            if (!keep) {
                break;
            }
        }
        // The peer may be gone, or abandon() may have closed the socket already, so an error here
        // changes nothing.
        beast::error_code ignored;
        stream_.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close();
    }

private:
    // Pending: the body is still unread. Consumed: the next bytes on the stream belong to the next
    // request. Broken: reading began but did not reach the end, or the framing was refused, so the
    // connection must close after this request.
    enum class BodyState { pending, consumed, broken };

    // What the handlers need of the request in hand.
    struct Request {
        http::verb method = http::verb::unknown;
        // Kept beside the enum because a method that Beast does not know has no enum value of its
        // own, while counters and faults still go by its text.
        std::string methodString;
        std::string rawPath;      // without query
        std::string decodedPath;  // percent-decoded (for faults, counters, logs)
        // Beast's notation for HTTP/1.1, used when a request was too malformed to tell its
        // version.
        unsigned version = 11;
        bool keepAlive = false;
        bool expectContinue = false;
    };

    static bool isLoopback(const asio::ip::tcp::socket& socket) {
        beast::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec) {
            return false;
        }
        const auto address = peer.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
        }
        return address.is_loopback();
    }

    // Requires parser_ to be set, which is the case only inside handle() and what it calls.
    const auto& header() const { return parser_->get(); }

    awaitable<bool> handle() {
        const auto& h = header();
        // Copies out what the answers need later: reading the body moves the parser away, and its
        // header goes with it.
        req_ = {};
        req_.method = h.method();
        req_.methodString = std::string(h.method_string());
        const std::string_view target = h.target();
        req_.rawPath = std::string(target.substr(0, target.find('?')));
        // A malformed escape leaves the raw text here; it is route() that refuses such a path,
        // where it matters.
        req_.decodedPath = percentDecode(req_.rawPath).value_or(req_.rawPath);
        req_.version = h.version();
        req_.keepAlive = h.keep_alive();
        req_.expectContinue = beast::iequals(h[http::field::expect], "100-continue");

        // Control requests branch off before the counters and faults, so a test can read and reset
        // them without changing them. For a remote peer or without the setting, the path is routed
        // like any other.
        const bool control = req_.rawPath.starts_with("/_control/") && ctx_->config.control && loopback_;
        if (control) {
            co_return co_await handleControl();
        }
        // Counters and faults exist for tests; a production configuration keeps no per-path state.
        std::optional<Fault> fault;
        if (ctx_->config.control) {
            ctx_->control.countRequest(req_.methodString, req_.decodedPath);
            fault = ctx_->control.takeFault(req_.methodString, req_.decodedPath);
        }
        if (fault) {
            if (fault->delayMs > 0) {
                // Waiting on a timer suspends only this connection; sleeping would stop the others
                // on the same worker thread.
                asio::steady_timer timer(co_await asio::this_coro::executor);
                timer.expires_after(std::chrono::milliseconds(fault->delayMs));
                co_await timer.async_wait(kTuple);
            }
            // These settings take effect later: in sendFile() and sendBody() for answers, and in
            // putFile() and receiveRawBody() for uploads.
            dropBudget_ = fault->dropAfterBytes;
            dropAnswer_ = fault->dropAnswer;
            noLength_ = fault->noLength;
            if (fault->pauseAfterBytes && fault->pauseMs > 0) {
                pause_ = Pause{*fault->pauseAfterBytes, fault->pauseMs};
            }
            // Answers instead of routing, so no handler runs and nothing on disk changes.
            if (fault->status) {
                co_return co_await sendError(*fault->status, "injected fault");
            }
        }

        // A catch block cannot contain co_await, so the handlers below only note the failure and
        // the answer is sent after them.
        int status = 0;
        std::string message;
        try {
            co_return co_await route();
        } catch (const HttpError& e) {
            status = e.status();
            message = e.what();
        } catch (const boost::system::system_error&) {
            // A broken connection cannot carry an answer, so this goes on to run(). The clause has
            // to stand before the one for std::exception, from which system_error derives.
            throw;
        } catch (const std::exception& e) {
            status = 500;
            message = e.what();
        }
        co_return co_await sendError(status, message);
    }

    // Matches the raw path, so an encoded slash cannot shift the border between prefix and name.
    // /api/info is answered before authentication; everything after it needs a user.
    awaitable<bool> route() {
        const std::string_view path = req_.rawPath;
        if (path == "/api/info") {
            requireMethod(http::verb::get);
            co_return co_await sendInfo();
        }
        const std::string_view authorization = header()[http::field::authorization];
        const User* user = authenticate(ctx_->config, authorization);
        if (!user) {
            co_return co_await sendError(401, "authentication required");
        }
        if (path == "/api/shares") {
            requireMethod(http::verb::get);
            co_return co_await sendShares(*user);
        }
        if (path == "/api/tunnels") {
            requireMethod(http::verb::get);
            co_return co_await sendTunnelList(*user);
        }
        if (path.starts_with("/api/tunnels/")) {
            requireMethod(http::verb::get);
            co_return co_await sendTunnelIcon(*user, path.substr(std::string_view("/api/tunnels/").size()));
        }
        // No clash with the prefix above: after "tunnel" one has an "s" and the other a slash.
        if (path.starts_with("/api/tunnel/")) {
            requireMethod(http::verb::get);
            co_return co_await openTunnel(*user, path.substr(std::string_view("/api/tunnel/").size()));
        }
        if (path.starts_with("/api/files/")) {
            // The handlers take `ref` by reference. It lives in this coroutine's frame, which
            // stays suspended until they have finished.
            const ShareRef ref = parseShareRef(path.substr(std::string_view("/api/files/").size()));
            switch (req_.method) {
                case http::verb::get:
                    co_return co_await getItem(*user, ref);
                case http::verb::put:
                    co_return co_await putFile(*user, ref);
                case http::verb::delete_:
                    co_return co_await deleteItem(*user, ref);
                // HEAD ends up here as well, since only a literal GET reads an item.
                default:
                    co_return co_await sendError(405, "method not allowed");
            }
        }
        if (path.starts_with("/api/folders/")) {
            const ShareRef ref = parseShareRef(path.substr(std::string_view("/api/folders/").size()));
            requireMethod(http::verb::post);
            co_return co_await createFolder(*user, ref);
        }
        if (path.starts_with("/webdav/")) {
            const ShareRef ref = parseShareRef(path.substr(std::string_view("/webdav/").size()));
            requireMethod(http::verb::move);
            co_return co_await moveItem(*user, ref);
        }
        co_return co_await sendError(404, "no such endpoint");
    }

    // The exception reaches handle(), which turns it into the answer, so callers need no check of
    // their own.
    void requireMethod(http::verb verb) const {
        if (req_.method != verb) {
            throw HttpError(405, "method not allowed");
        }
    }

    // ---- account ----

    awaitable<bool> sendInfo() {
        boost::json::object o;
        const Config& c = ctx_->config;
        // Values that are not configured are left out rather than sent empty; with none set the
        // answer is "{}".
        if (c.productName) {
            o["name"] = *c.productName;
        }
        if (c.productVersion) {
            o["version"] = *c.productVersion;
        }
        if (c.licensedTo) {
            o["licensedTo"] = *c.licensedTo;
        }
        co_return co_await sendBody(200, "application/json", boost::json::serialize(o));
    }

    awaitable<bool> sendShares(const User& user) {
        boost::json::array list;
        for (const Share& s : ctx_->config.shares) {
            // Shares closed to the user are skipped without a trace; a user without shares gets
            // "[]".
            if (!ctx_->config.maySee(user, s)) {
                continue;
            }
            boost::json::object o;
            o["name"] = s.name;
            if (s.description) {
                o["description"] = *s.description;
            }
            if (s.driveLetter) {
                o["driveLetter"] = *s.driveLetter;
            }
            o["readOnly"] = s.readOnly;
            list.push_back(std::move(o));
        }
        co_return co_await sendBody(200, "application/json", boost::json::serialize(list));
    }

    // ---- files ----

    const Share& visibleShare(const User& user, const ShareRef& ref) const {
        // The returned reference points into the configuration, which ctx_ keeps alive for the
        // whole session.
        const Share* share = ctx_->config.share(ref.share);
        if (!share) {
            throw HttpError(404, "no such share");
        }
        if (!ctx_->config.maySee(user, *share)) {
            throw HttpError(403, "share not available to this user");
        }
        return *share;
    }

    const Share& writableShare(const User& user, const ShareRef& ref) const {
        // Visibility is tested first, so a user who may not see a share learns nothing about its
        // being read-only.
        const Share& share = visibleShare(user, ref);
        if (share.readOnly) {
            throw HttpError(403, "share is read-only");
        }
        return share;
    }

    // Deletes and moves pass true for `orBelow` because they take a folder's whole content along;
    // an upload passes false, as it concerns a single file.
    void refuseLocked(const ShareRef& ref, bool orBelow) const {
        if (ctx_->control.isLocked(ref.share, ref.path(), orBelow)) {
            throw HttpError(423, "locked");
        }
    }

    awaitable<bool> getItem(const User& user, const ShareRef& ref) {
        const Share& share = visibleShare(user, ref);
        const ShareFolder folder(share.root);
        struct stat st {};
        FileDescriptor item = openItem(folder.find(ref), st);
        // Decides by what was really opened, not by a second look at the path, which may have
        // changed in the meantime.
        if (S_ISDIR(st.st_mode)) {
            co_return co_await sendBody(200, "application/json", folder.listingJson(ref, std::move(item)));
        }
        co_return co_await sendFile(std::move(item), st);
    }

    // Owns the descriptor by value: it stays open while the coroutine is suspended between chunks
    // and is closed on every way out, exceptions included.
    awaitable<bool> sendFile(FileDescriptor fd, struct stat st) {
        const bool bodyRead = co_await finishRequestBody();
        if (!bodyRead) {
            co_return false;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        std::uint64_t first = 0;
        std::uint64_t length = size;
        http::status status = http::status::ok;
        // A validator we cannot check (If-Range) asks for the whole file, as does a Range we do not serve.
        const bool conditional = header().find(http::field::if_range) != header().end();
        const auto range = header().find(http::field::range);
        if (range != header().end() && !conditional) {
            const ByteRange wanted = parseByteRange(range->value(), size);
            if (wanted.kind == ByteRange::Kind::unsatisfiable) {
                http::response<http::string_body> res{http::status::range_not_satisfiable, req_.version};
                res.set(http::field::server, "kestrune-server");
                res.set(http::field::accept_ranges, "bytes");
                res.set(http::field::content_range, "bytes */" + std::to_string(size));
                res.prepare_payload();
                res.keep_alive(req_.keepAlive && bodyState_ == BodyState::consumed);
                stream_.next_layer().expires_after(kTransferStall);
                co_await http::async_write(stream_, res, use_awaitable);
                co_return res.keep_alive();
            }
            if (wanted.kind == ByteRange::Kind::range) {
                first = wanted.first;
                // Both ends are inclusive: 200 to 299 is 100 bytes.
                length = wanted.last - wanted.first + 1;
                status = http::status::partial_content;
            }
        }
        ::posix_fadvise(fd.get(), static_cast<off_t>(first), static_cast<off_t>(length),
                        POSIX_FADV_SEQUENTIAL);
        // Only the header goes through Beast. The body is written by hand below, so the file never
        // has to be in memory as a whole.
        http::response<http::empty_body> res{status, req_.version};
        res.set(http::field::server, "kestrune-server");
        res.set(http::field::content_type, "application/octet-stream");
        res.set(http::field::accept_ranges, "bytes");
        if (status == http::status::partial_content) {
            res.set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(first + length - 1) + "/" +
                                                    std::to_string(size));
        }
        const bool delimitedByClose = std::exchange(noLength_, false);
        if (delimitedByClose) {
            // Without a Content-Length the client can recognize the end only by the closing
            // connection, so it must not be kept alive.
            res.keep_alive(false);
        } else {
            res.content_length(length);
            res.keep_alive(req_.keepAlive && bodyState_ == BodyState::consumed);
        }
        http::response_serializer<http::empty_body> sr{res};
        stream_.next_layer().expires_after(kTransferStall);
        co_await http::async_write_header(stream_, sr, use_awaitable);

        std::vector<char> chunk(kChunk);
        std::uint64_t sent = 0;
        while (sent < length) {
            // `length - sent` keeps the last chunk inside the requested range, even if the file
            // goes on after it.
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - sent));
            if (dropBudget_) {
                // What is left of the injected budget; the inner min keeps the subtraction from
                // going below zero. With a budget of 100, the first round sends at most 100 bytes
                // and the next finds 0 left and hangs up.
                want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(want, *dropBudget_ - std::min(*dropBudget_, sent)));
                if (want == 0) {
                    co_return false;
                }
            }
            // Shortens the chunk so that sending stops exactly at afterBytes; the round after that
            // takes the other branch and waits. An afterBytes of 0 pauses before the first byte.
            if (pause_ && sent < pause_->afterBytes) {
                want = static_cast<std::size_t>(std::min<std::uint64_t>(want, pause_->afterBytes - sent));
            } else if (pause_) {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                timer.expires_after(std::chrono::milliseconds(pause_->ms));
                // One pause per download: without the reset each later round would wait again.
                pause_.reset();
                co_await timer.async_wait(kTuple);
                stream_.next_layer().expires_after(kTransferStall);
            }
            // Reads at an explicit offset, so the position follows from `first` and `sent` alone.
            // A read that returns less than asked is fine: the loop goes on from there.
            const ssize_t n = ::pread(fd.get(), chunk.data(), want, static_cast<off_t>(first + sent));
            if (n <= 0) {
                // The file shrank or failed under us: the promised length cannot be kept, so cut the
                // connection rather than send a short body that looks complete.
                co_return false;
            }
            // Restarted for each chunk: a download may take any time in total as long as it keeps
            // moving.
            stream_.next_layer().expires_after(kTransferStall);
            co_await asio::async_write(stream_, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                       use_awaitable);
            sent += static_cast<std::uint64_t>(n);
        }
        // A connection with a drop fault closes even when the budget was larger than the file.
        co_return !dropBudget_ && !delimitedByClose && res.keep_alive();
    }

    awaitable<bool> putFile(const User& user, const ShareRef& ref) {
        // Rights, locks, date and target are all checked before the body is asked for, so a client
        // that waits for "100 Continue" gets a refusal without sending the file.
        const Share& share = writableShare(user, ref);
        refuseLocked(ref, false);
        std::optional<timespec> modified;
        if (auto date = header().find("X-Modified-Date"); date != header().end()) {
            modified = parseIsoDate(date->value());
            // An unreadable date fails the upload instead of being dropped, so the file never
            // silently ends up with another time.
            if (!modified) {
                throw HttpError(400, "X-Modified-Date is not an ISO 8601 date");
            }
        }
        // From here on a temporary file may exist; each return or exception before commit()
        // destroys `upload`, which removes it.
        Upload upload(ShareFolder(share.root).findForWrite(ref));

        if (req_.expectContinue && bodyState_ == BodyState::pending) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.next_layer().expires_after(kTransferStall);
            co_await asio::async_write(stream_, asio::buffer(kContinue), use_awaitable);
        }
        if (bodyState_ == BodyState::pending && !parser_->chunked() && parser_->content_length()) {
            co_await receiveRawBody(*parser_->content_length(), upload);
        } else if (bodyState_ == BodyState::pending) {
            // Assumed broken until the end has been read, so the early returns below need not set
            // it.
            bodyState_ = BodyState::broken;
            // Beast lets a parser with a finished header continue with another body type as long
            // as no body has been read; here it decodes the chunks into our buffer.
            http::request_parser<http::buffer_body> body{std::move(*parser_)};
            std::vector<char> chunk(kChunk);
            std::uint64_t received = 0;
            while (!body.is_done()) {
                // buffer_body writes into memory of the caller, and pointer and size must be set
                // anew before each read. Afterwards `size` holds the space left over: 48576 left
                // of 1048576 means 1000000 bytes arrived.
                body.get().body().data = chunk.data();
                body.get().body().size = chunk.size();
                stream_.next_layer().expires_after(kTransferStall);
                auto [ec, n] = co_await http::async_read(stream_, buffer_, body, kTuple);
                // need_buffer only says that the chunk is full; the loop writes it out and offers
                // the space again.
                if (ec && ec != http::error::need_buffer) {
                    co_return false;  // the upload broke off; the temporary file goes with `upload`
                }
                const std::size_t got = chunk.size() - body.get().body().size;
                if (dropBudget_ && received + got >= *dropBudget_) {
                    co_return false;  // injected: take this many bytes, then hang up
                }
                upload.write(chunk.data(), got);
                received += got;
            }
            bodyState_ = BodyState::consumed;
        }
        if (bodyState_ != BodyState::consumed) {
            co_return false;  // the upload broke off; the temporary file goes with `upload`
        }
        // Committed before the answer goes out, so a client that sees success can rely on the file
        // being in place.
        const bool replaced = upload.commit(modified);
        // 204 tells the client that a file was replaced, 201 that a new one was created.
        co_return co_await sendBody(replaced ? 204 : 201, {}, {});
    }

    // A body of known length goes straight from the TLS stream into the file, past the HTTP parser: that
    // keeps large uploads to a few buffer copies. Leaves bodyState_ consumed only when all of it arrived.
    awaitable<void> receiveRawBody(std::uint64_t length, Upload& upload) {
        // Stays like this on every early return; putFile() sees from it that the upload failed, as
        // there is no return value.
        bodyState_ = BodyState::broken;
        std::uint64_t received = 0;
        auto take = [&](const char* data, std::size_t n) {
            if (dropBudget_ && received + n >= *dropBudget_) {
                return false;  // injected: take this many bytes, then hang up
            }
            upload.write(data, n);
            received += n;
            return true;
        };
        // What came with the header; the buffer may also hold the start of the next request.
        const auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length));
        if (buffered > 0) {
            if (!take(static_cast<const char*>(buffer_.data().data()), buffered)) {
                co_return;
            }
            // Removes only this body's bytes: with 5000 buffered and a length of 3000, the other
            // 2000 stay for the next round of run().
            buffer_.consume(buffered);
        }
        std::vector<char> chunk(kChunk);
        while (received < length) {
            // Never asks for more than the body has left, so the start of a following request is
            // not written into the file.
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - received));
            stream_.next_layer().expires_after(kTransferStall);
            auto [ec, n] = co_await asio::async_read(stream_, asio::buffer(chunk.data(), want), kTuple);
            // async_read returns early only with an error, and even then n bytes may have arrived;
            // they are taken before the error is looked at.
            if (n > 0 && !take(chunk.data(), n)) {
                co_return;
            }
            if (ec) {
                co_return;
            }
        }
        bodyState_ = BodyState::consumed;
    }

    awaitable<bool> createFolder(const User& user, const ShareRef& ref) {
        const Share& share = writableShare(user, ref);
        // findForWrite() reports a missing parent and makeFolder() an existing item; both throw,
        // so the line below is reached only for a new folder.
        makeFolder(ShareFolder(share.root).findForWrite(ref));
        co_return co_await sendBody(201, {}, {});
    }

    awaitable<bool> deleteItem(const User& user, const ShareRef& ref) {
        const Share& share = writableShare(user, ref);
        // Tested before the locks, so the share itself is refused with a message of its own,
        // whatever is locked in it.
        if (ref.isShareRoot()) {
            throw HttpError(403, "a share cannot be deleted");
        }
        refuseLocked(ref, true);
        removeItem(ShareFolder(share.root).findForWrite(ref));
        co_return co_await sendBody(204, {}, {});
    }

    awaitable<bool> moveItem(const User& user, const ShareRef& from) {
        const Share& share = writableShare(user, from);
        std::string_view destination = header()["Destination"];
        if (destination.empty()) {
            throw HttpError(400, "Destination is missing");
        }
        // An absolute URI is allowed as well as an absolute path.
        if (auto scheme = destination.find("://"); scheme != std::string_view::npos) {
            // Skips the three characters of "://", so the next slash begins the path. A URI that
            // ends after the host becomes "/", which the prefix test below refuses.
            const auto slash = destination.find('/', scheme + 3);
            destination = slash == std::string_view::npos ? std::string_view("/") : destination.substr(slash);
        }
        destination = destination.substr(0, destination.find('?'));
        if (!destination.starts_with("/webdav/")) {
            throw HttpError(400, "Destination must be inside /webdav/");
        }
        const ShareRef to = parseShareRef(destination.substr(std::string_view("/webdav/").size()));
        // Staying in one share also means that the write check made for the source covers the
        // destination.
        if (to.share != from.share) {
            throw HttpError(403, "moves between shares are not offered");
        }
        const std::string_view overwriteHeader = header()["Overwrite"];
        bool overwrite = true;  // the WebDAV default when the header is absent
        if (beast::iequals(overwriteHeader, "F")) {
            overwrite = false;
        } else if (!overwriteHeader.empty() && !beast::iequals(overwriteHeader, "T")) {
            throw HttpError(400, "Overwrite must be T or F");
        }
        if (from.isShareRoot() || to.isShareRoot()) {
            throw HttpError(403, "a share cannot be moved");
        }
        refuseLocked(from, true);
        // The destination counts as well, since an item there may be replaced by the move.
        refuseLocked(to, true);
        const ShareFolder folder(share.root);
        // The qualifier is needed: inside the class the plain name means this handler, not the
        // file operation.
        const bool replaced = server::moveItem(folder.findForWrite(from), folder.findForWrite(to), overwrite);
        co_return co_await sendBody(replaced ? 204 : 201, {}, {});
    }

    // ---- tunnels ----

    awaitable<bool> sendTunnelList(const User& user) {
        std::string body = "[";
        for (const Tunnel& t : ctx_->config.tunnelsOf(user)) {
            // Anything beyond the opening bracket means that an entry precedes, so a comma is due.
            // Each t.json is JSON text already and is joined as it is.
            if (body.size() > 1) {
                body += ',';
            }
            body += t.json;
        }
        body += ']';
        co_return co_await sendBody(200, "application/json", body);
    }

    awaitable<bool> sendTunnelIcon(const User& user, std::string_view rest) {
        // Splits before decoding: a slash inside a tunnel name arrives as %2F and so does not end
        // the name.
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos || rest.substr(slash + 1) != "icon") {
            throw HttpError(404, "no such endpoint");
        }
        const auto name = percentDecode(rest.substr(0, slash));
        // A malformed name, an unknown tunnel and a tunnel without an icon give the same 404.
        const Tunnel* tunnel = name ? ctx_->config.tunnel(user, *name) : nullptr;
        if (!tunnel || !tunnel->icon) {
            throw HttpError(404, "no icon");
        }
        std::ifstream in(*tunnel->icon, std::ios::binary);
        if (!in) {
            throw HttpError(404, "no icon");
        }
        // The icon is read whole because sendBody() needs the complete body to state its length.
        std::stringstream bytes;
        bytes << in.rdbuf();
        co_return co_await sendBody(200, contentTypeFor(*tunnel->icon), bytes.str());
    }

    // Expects "name/port". Everything that can be refused is checked before the target is
    // contacted, and the checks throw while an ordinary HTTP answer is still possible.
    awaitable<bool> openTunnel(const User& user, std::string_view rest) {
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) {
            throw HttpError(404, "no such tunnel");
        }
        const auto name = percentDecode(rest.substr(0, slash));
        const Tunnel* tunnel = name ? ctx_->config.tunnel(user, *name) : nullptr;
        if (!tunnel) {
            throw HttpError(404, "no such tunnel");
        }
        const auto port = parsePort(rest.substr(slash + 1));
        // The client picks only among the ports configured for this tunnel; any other number is
        // refused even if the target listens there.
        if (!port || std::find(tunnel->ports.begin(), tunnel->ports.end(), *port) == tunnel->ports.end()) {
            throw HttpError(403, "port not offered for this tunnel");
        }
        const auto& h = header();
        const std::string_view key = h[http::field::sec_websocket_key];
        if (!beast::iequals(h[http::field::upgrade], "websocket") ||
            !headerHasToken(h[http::field::connection], "upgrade") || key.empty() ||
            h[http::field::sec_websocket_version] != "13") {
            throw HttpError(426, "WebSocket upgrade required");
        }
        if (tunnel->address.empty()) {
            throw HttpError(502, "target has no address");
        }
        // Connects before the upgrade is confirmed: after the 101 answer a failure could no longer
        // be reported as an HTTP status.
        std::optional<beast::tcp_stream> target = co_await connectTunnelTarget(tunnel->address, *port);
        if (!target) {
            throw HttpError(502, "target not reachable");
        }
        const bool bodyRead = co_await finishRequestBody();
        if (!bodyRead) {
            co_return false;
        }
        http::response<http::empty_body> res{http::status::switching_protocols, req_.version};
        res.set(http::field::server, "kestrune-server");
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "Upgrade");
        res.set(http::field::sec_websocket_accept, webSocketAccept(key));
        stream_.next_layer().expires_after(kTransferStall);
        co_await http::async_write(stream_, res, use_awaitable);

        // The client may have sent tunnel data right behind its request; it was read along with
        // the header and has to reach the relay first.
        std::string pending = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        // Lifts the transfer deadline, which would otherwise end a quiet tunnel after 60 seconds.
        stream_.next_layer().expires_never();
        co_await relayTunnel(stream_, std::move(pending), std::move(*target));
        // The stream has stopped carrying HTTP, so run() must not look for another request on it.
        co_return false;
    }

    // ---- control ----

    awaitable<bool> handleControl() {
        const std::string_view path = req_.rawPath;
        std::string body;
        if (req_.method == http::verb::post) {
            if (bodyState_ == BodyState::pending) {
                bodyState_ = BodyState::broken;
                http::request_parser<http::string_body> p{std::move(*parser_)};
                // Replaces the unlimited setting from run(), because this body is collected in
                // memory.
                p.body_limit(kControlBodyLimit);
                auto [ec, n] = co_await http::async_read(stream_, buffer_, p, kTuple);
                if (ec) {
                    // bodyState_ is still broken here, so the answer goes out without another read
                    // and the connection closes.
                    co_return co_await sendError(400, ec.message());
                }
                bodyState_ = BodyState::consumed;
                body = std::move(p.get().body());
            }
        }
        std::string error;
        try {
            if (path == "/_control/faults" && req_.method == http::verb::post) {
                // Both parts are parsed before setFaults() is entered: if either throws, the
                // faults set earlier stay as they are.
                ctx_->control.setFaults(parseFaults(body), parseFaultSeed(body));
                co_return co_await sendBody(204, {}, {});
            }
            if (path == "/_control/locks" && req_.method == http::verb::post) {
                ctx_->control.setLocks(parseLocks(body));
                co_return co_await sendBody(204, {}, {});
            }
            if (path == "/_control/requests" && req_.method == http::verb::get) {
                co_return co_await sendBody(200, "application/json", ctx_->control.requestsJson());
            }
            if (path == "/_control/requests/reset" && req_.method == http::verb::post) {
                ctx_->control.resetRequests();
                co_return co_await sendBody(204, {}, {});
            }
        } catch (const std::invalid_argument& e) {
            // Noted here and answered below, since co_await is not allowed in a catch block.
            error = e.what();
        }
        if (!error.empty()) {
            co_return co_await sendError(400, error);
        }
        co_return co_await sendError(404, "no such control endpoint");
    }

    // ---- answers ----

    // Reads and discards a request body nobody wants, so the connection can serve the next request. A
    // client that waits for "100 Continue" sends no body; its connection closes after the answer instead.
    awaitable<bool> finishRequestBody() {
        // In the waiting case the state stays pending, and that is what makes the answers announce
        // a close. A return of true means that an answer can be sent, not that the body was read.
        if (bodyState_ != BodyState::pending || req_.expectContinue) {
            co_return true;
        }
        bodyState_ = BodyState::broken;
        http::request_parser<http::buffer_body> body{std::move(*parser_)};
        std::vector<char> scratch(64 * 1024);
        while (!body.is_done()) {
            body.get().body().data = scratch.data();
            // Each round overwrites the same memory, so a body of any length costs 64 KiB.
            body.get().body().size = scratch.size();
            stream_.next_layer().expires_after(kTransferStall);
            auto [ec, n] = co_await http::async_read(stream_, buffer_, body, kTuple);
            if (ec && ec != http::error::need_buffer) {
                co_return false;
            }
        }
        bodyState_ = BodyState::consumed;
        co_return true;
    }

    awaitable<bool> sendError(int status, std::string_view message) {
        co_return co_await sendBody(status, "application/json", errorBody(message));
    }

    // Sends a complete answer; returns whether the connection stays open for the next request.
    awaitable<bool> sendBody(int status, std::string_view contentType, std::string body) {
        // Comes before the answer is built, because bodyState_ decides further down whether the
        // connection can be kept.
        const bool bodyRead = co_await finishRequestBody();
        if (!bodyRead) {
            co_return false;
        }
        if (dropAnswer_) {
            co_return false;  // injected: the work is done, the answer never leaves
        }
        http::response<http::string_body> res{static_cast<http::status>(status), req_.version};
        res.set(http::field::server, "kestrune-server");
        if (!contentType.empty()) {
            res.set(http::field::content_type, contentType);
        }
        if (status == 401) {
            // HTTP asks for a challenge with each 401; clients use it to prompt for a name and
            // password.
            res.set(http::field::www_authenticate, "Basic realm=\"Kestrune\", charset=\"UTF-8\"");
        }
        res.body() = std::move(body);
        // Derives Content-Length from the body, so the body must be in place by now. For a 204 it
        // has to be empty, which is why callers pass {}.
        res.prepare_payload();
        res.keep_alive(req_.keepAlive && bodyState_ == BodyState::consumed);
        stream_.next_layer().expires_after(kTransferStall);
        if (dropBudget_) {
            // Injected: the header promises the full length, but at most the budget follows, say
            // 10 of 200 bytes, and then the connection closes. The client sees an answer cut
            // short.
            http::response_serializer<http::string_body> sr{res};
            co_await http::async_write_header(stream_, sr, use_awaitable);
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(*dropBudget_, res.body().size()));
            co_await asio::async_write(stream_, asio::buffer(res.body().data(), n), use_awaitable);
            co_return false;
        }
        co_await http::async_write(stream_, res, use_awaitable);
        co_return res.keep_alive();
    }

    // Has to stay ahead of stream_, and stream_ ahead of ctx_: the constructor relies on this
    // order.
    bool loopback_;
    TlsStream stream_;
    std::shared_ptr<ServerContext> ctx_;
    // Held as long as the session exists; destroying the session gives the connection's place
    // back.
    std::shared_ptr<ConnectionLimits::Ticket> ticket_;
    // Outlives the single request, since it can hold bytes of the next one.
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body>* parser_ = nullptr;
    BodyState bodyState_ = BodyState::consumed;
    // How many body bytes pass before the connection is cut; no value means no such fault.
    std::optional<std::uint64_t> dropBudget_;
    bool dropAnswer_ = false;
    // A download that stops for a while after some bytes (tests of readers that must not wait for the whole
    // file).
    struct Pause {
        std::uint64_t afterBytes = 0;
        int ms = 0;
    };
    std::optional<Pause> pause_;
    bool noLength_ = false;  // the next download's body ends with the connection (no Content-Length)
    Request req_;
};

}  // namespace

// Runs on the accepting thread and only sets things up: the session's own work happens on the
// socket's executor, its worker. The session exists before the closer is set, as the closer refers
// to it.
void startHttpSession(asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> context,
                      std::shared_ptr<ConnectionLimits::Ticket> ticket) {
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);  // the peer may be gone already
    // Taken before the socket is moved into the session.
    auto executor = socket.get_executor();
    auto session = std::make_shared<Session>(std::move(socket), std::move(context), ticket);
    // The weak pointer avoids a cycle: the session owns the ticket and the ticket owns this
    // closer, so a strong one would keep both alive for good and the place would never be given
    // back.
    ticket->setCloser([executor, weak = std::weak_ptr<Session>(session)] {
        // Eviction happens on the accepting thread, while the stream belongs to the worker, so the
        // close is posted there. The session may have ended by the time it runs, hence the lock()
        // inside.
        asio::post(executor, [weak] {
            if (const auto alive = weak.lock()) {
                alive->abandon();
            }
        });
    });
    // The lambda's copy of `session` keeps the object alive until run() has returned; no other
    // strong reference remains after this function.
    asio::co_spawn(
        executor, [session]() -> awaitable<void> { co_await session->run(); },
        [](std::exception_ptr error) {
            // Null means that run() returned normally. Otherwise the error is logged here, so one
            // failed connection does not bring down the worker that serves others.
            if (!error) {
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::cerr << "kestrune-server: connection failed: " << e.what() << '\n';
            }
        });
}

}  // namespace kestrune::server::detail
