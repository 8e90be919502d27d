#pragma once

#include "access/Account.h"
#include "access/ServerRecords.h"
#include "base/BuildSettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QNetworkRequest>
#include <QString>

#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;
class QIODevice;
class QTemporaryFile;

namespace kestrune {

namespace detail {
struct Sent;
}

// Any thread, not shared. The bounds every request of the client runs under; tests shorten them.
struct TransferLimits {
    // Qt's idle timer: no byte at all for this long ends the request.
    std::chrono::milliseconds idle{60'000};
    // The longest a whole transfer may take.
    std::chrono::milliseconds whole{3'600'000};
    // A transfer that moves fewer than `minimumProgress` bytes in any window of this length has stalled (a
    // server trickling a byte every few seconds would otherwise hold it for the whole hour).
    std::chrono::milliseconds progressWindow{60'000};
    qint64 minimumProgress = 1024;
    // Answers that are decoded in memory (JSON) may not be longer; far more than 100 000 listing entries.
    qint64 maxDecodedBody = qint64(64) << 20;
    // Files from this size up are uploaded on a connection of their own, written straight into the socket
    // (detail/SocketUpload_p.h); smaller ones go through the shared session.
    qint64 directUploadFrom = qint64(4) << 20;
    // Files listed from this size up are downloaded the same way (detail/SocketDownload_p.h).
    qint64 directDownloadFrom = qint64(4) << 20;
};

// Main-thread only. The client of the server's HTTP API for one account. The objects of a process share one
// HTTP session and its connection pool (detail/SessionPool_p.h); what is per object travels with each
// request: the credentials, 60 s idle time-out per request, one hour for a whole transfer, no response cache,
// "User-Agent: Kestrune-macOS/<product version>", no redirects followed (a 3xx answer is an APIError::server,
// so credentials never travel to another host), the bounds of TransferLimits. Several requests may run at
// once on one object. Operations are coroutines; they throw Error: the API domain (APIError, see APIError.h)
// for statuses and bad addresses, Network for transport failures (code = QNetworkReply::NetworkError),
// Decoding for malformed bodies and Posix for local file failures. Coroutine parameters are taken by value on
// purpose.
class KestruneAPI {
public:
    // Network-domain codes of the client's own body checks, taken from Qt's NetworkError values so that they
    // read like the transport errors they stand beside: UnknownContentError and ProtocolFailure.
    static constexpr qint64 kBodyLongerThanExpected = 299;
    static constexpr qint64 kBodyRefused = 399;

    explicit KestruneAPI(Account account, const BuildSettings& settings = BuildSettings::defaults());
    ~KestruneAPI();
    KestruneAPI(const KestruneAPI&) = delete;
    KestruneAPI& operator=(const KestruneAPI&) = delete;

    const Account& account() const { return account_; }
    const TransferLimits& limits() const { return limits_; }
    void setLimits(const TransferLimits& limits);
    // "Kestrune-macOS/" + the product version, "?" when there is none.
    QByteArray userAgent() const { return userAgent_; }

    // The request for `path` (beginning with "/") under the account's server, with "Authorization" set.
    // Throws APIError::badServer when the text does not form a URL.
    QNetworkRequest makeRequest(const QString& path, const QByteArray& method) const;
    // "Basic " + Base64 of the UTF-8 bytes of username ":" password.
    QByteArray basicAuthorization() const;

    // Checks a finished reply: transport failures throw Error(Network), statuses outside 2xx throw their
    // APIError, a reply without an HTTP status throws invalidResponse.
    static void validate(QNetworkReply* reply);
    // The APIError of an answer's HTTP status; nothing for 2xx.
    static void validateStatus(int code);

    // The server's date format (ISO 8601 with optional fraction, "Z" or ±hh:mm, no zone = UTC). The result
    // is in UTC; nothing when the text cannot be read.
    static std::optional<QDateTime> parseDate(const QString& text);
    // UTC with three fraction digits and "Z", e.g. 2024-03-01T09:30:05.250Z.
    static QString formatDate(const QDateTime& date);

    // GET /api/info without credentials (the server probe).
    QCoro::Task<ServerInfo> info();
    // GET /api/shares, in server order.
    QCoro::Task<QList<RemoteShare>> shares();
    // GET /api/tunnels.
    QCoro::Task<QList<TunnelTarget>> tunnels();
    // GET `path` unchanged (it begins with "/"); the raw body.
    QCoro::Task<QByteArray> get(QString path);
    // GET /api/files/<share>/<path>: the folder's children.
    QCoro::Task<QList<RemoteEntry>> listFolder(QString share, QString path);
    // GET /api/files/<share>/<path> streamed into a temporary file beside `to`, moved over `to` on success.
    // On any failure nothing is written at `to`. The body is bounded by its Content-Length, else by
    // `expectedSize` (the size the listing announced); more bytes than that end the transfer at once with
    // kBodyLongerThanExpected, a body without either bound is refused. Compressed bodies are not asked for
    // and refused.
    QCoro::Task<void> download(QString share, QString path, QString to,
                               std::optional<qint64> expectedSize = std::nullopt);
    // Hears of a running download's progress: the temporary file the body is written to (front to back), the
    // bytes in it so far, and whether the server serves byte ranges of the file.
    using DownloadProgress = std::function<void(const QString& file, qint64 bytes, bool acceptsRanges)>;
    void setDownloadProgress(DownloadProgress progress) { downloadProgress_ = std::move(progress); }
    // Readies what large transfers on connections of their own need (the trust store), on a thread of its
    // own, so that the first one does not wait for it. Call once the process's TLS configuration is set.
    static void prepareDirectTransfers();
    // GET /api/files/<share>/<path> of the bytes from `offset`, at most `length` of them (fewer at the end of
    // the file), with a Range request. A server that answers with anything but that range (the whole file,
    // another range) is refused with kBodyRefused; a range beyond the end is APIError::server 416.
    QCoro::Task<QByteArray> downloadRange(QString share, QString path, qint64 offset, qint64 length);
    // POST /api/folders/<share>/<path>.
    QCoro::Task<void> createFolder(QString share, QString path);
    // PUT /api/files/<share>/<path> with the bytes of `file` streamed from disk; "X-Modified-Date" only when
    // `modified` is given.
    // `sent`, when set, is told the bytes sent of the body's total as the upload goes on. Returns the size
    // sent: the file's size when it was opened (a file still being written is sent as far as it was then).
    QCoro::Task<qint64> upload(QString share, QString path, QString file, std::optional<QDateTime> modified,
                               std::function<void(qint64 sent, qint64 total)> sent = {});
    // MOVE /webdav/<share>/<from> to /webdav/<share>/<to>, never overwriting (an existing target: conflict).
    QCoro::Task<void> move(QString share, QString from, QString to);
    // DELETE /api/files/<share>/<path>; an item the server no longer has counts as deleted.
    QCoro::Task<void> remove(QString share, QString path);

private:
    // validate(), telling the account cache when the server refused this object's account.
    void check(QNetworkReply* reply) const;
    QNetworkRequest formRequest(const QString& path, const QByteArray& method, bool authenticated) const;
    detail::Sent send(const QNetworkRequest& request, const QByteArray& method, QIODevice* body = nullptr);
    QCoro::Task<QByteArray> fetch(QNetworkRequest request);
    QCoro::Task<void> exchange(QNetworkRequest request);
    // A large file on a connection of its own into `temporary`; false when the answer came in chunks, which
    // only the shared session reads (nothing has been written then).
    QCoro::Task<bool> downloadDirectly(QNetworkRequest request, QTemporaryFile& temporary,
                                       qint64 expectedSize);

    Account account_;
    QByteArray userAgent_;
    TransferLimits limits_;
    DownloadProgress downloadProgress_;
};

}  // namespace kestrune
