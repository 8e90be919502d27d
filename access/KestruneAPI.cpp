#include "access/KestruneAPI.h"

#include "access/APIError.h"
#include "access/ServerPaths.h"
#include "access/detail/DateText_p.h"
#include "access/detail/DirectHttp_p.h"
#include "access/detail/SessionPool_p.h"
#include "access/detail/SocketDownload_p.h"
#include "access/detail/SocketUpload_p.h"
#include "access/detail/Transfer_p.h"
#include "base/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryFile>
#include <QUrl>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>
#include <cerrno>
#include <cstdio>

namespace kestrune {

namespace {

Error fileError(const QString& context) {
    const int err = errno != 0 ? errno : EIO;
    return Error::fromErrno(err, context);
}

}  // namespace

KestruneAPI::KestruneAPI(Account account, const BuildSettings& settings)
    : account_(std::move(account)),
      userAgent_("Kestrune-macOS/" +
                 (settings.productVersion.isEmpty() ? QByteArray("?") : settings.productVersion.toUtf8())) {}

void KestruneAPI::setLimits(const TransferLimits& limits) {
    limits_ = limits;
}

KestruneAPI::~KestruneAPI() = default;

QNetworkRequest KestruneAPI::formRequest(const QString& path, const QByteArray& method,
                                         bool authenticated) const {
    const QUrl url(account_.server + path, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
        throw makeError(APIError::badServer);
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CustomVerbAttribute, method);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The session is shared by every object of the process: nothing of one request may reach another.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // HTTP/1.1 only, as the direct transfers speak it: Qt 6.4 loses the error of a body cut short on a
    // connection it opened ready for HTTP/2 to a host with both an IPv4 and an IPv6 address ("localhost" on a
    // standard machine), and the request then waited for the idle time-out instead of failing at once.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(int(limits_.idle.count()));
    if (authenticated) {
        request.setRawHeader("Authorization", basicAuthorization());
    }
    return request;
}

QNetworkRequest KestruneAPI::makeRequest(const QString& path, const QByteArray& method) const {
    return formRequest(path, method, true);
}

QByteArray KestruneAPI::basicAuthorization() const {
    return "Basic " + (account_.username + QLatin1Char(':') + account_.password).toUtf8().toBase64();
}

void KestruneAPI::validateStatus(int code) {
    if (code >= 200 && code <= 299) {
        return;
    }
    switch (code) {
        case 401:
            throw makeError(APIError::unauthorized);
        case 403:
            throw makeError(APIError::forbidden);
        case 404:
            throw makeError(APIError::notFound);
        case 409:
        case 412:
            throw makeError(APIError::conflict);
        case 423:
            throw makeError(APIError::locked);
        default:
            throw makeError(APIError::server, code);
    }
}

void KestruneAPI::validate(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        validateStatus(status.toInt());
    }
    // A transport failure after a good status line (a connection dropped mid-body) is still a failure.
    if (reply->error() != QNetworkReply::NoError) {
        throw detail::transportError(reply);
    }
    if (!status.isValid()) {
        throw makeError(APIError::invalidResponse);
    }
}

void KestruneAPI::check(QNetworkReply* reply) const {
    // A refused login means the kept account is out of date (a new password, a sign-out): the next operation
    // reads the secret store again.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 401) {
        accountMayBeStale(&account_);
    }
    validate(reply);
}

std::optional<QDateTime> KestruneAPI::parseDate(const QString& text) {
    if (std::optional<std::optional<QDateTime>> plain = detail::readPlainDateText(text)) {
        return *plain;
    }
    return detail::readDateText(text);
}

QString KestruneAPI::formatDate(const QDateTime& date) {
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

detail::Sent KestruneAPI::send(const QNetworkRequest& prepared, const QByteArray& method, QIODevice* body) {
    QNetworkRequest request = prepared;
    request.setRawHeader("User-Agent", userAgent_);
    detail::SessionLease lease = detail::SessionLease::acquire(request.url());
    QNetworkAccessManager* session = lease.manager();
    QNetworkReply* reply = nullptr;
    if (method == "GET") {
        reply = session->get(request);
    } else if (method == "PUT" && body) {
        reply = session->put(request, body);
    } else if (body) {
        reply = session->sendCustomRequest(request, method, body);
    } else {
        reply = session->sendCustomRequest(request, method);
    }
    detail::watchTransfer(reply, limits_);
    return detail::Sent{std::move(lease), detail::ReplyPtr(reply)};
}

QCoro::Task<QByteArray> KestruneAPI::fetch(QNetworkRequest request) {
    detail::BodyCollector body(limits_.maxDecodedBody);
    const detail::Sent sent = send(request, "GET");
    QNetworkReply* const reply = sent.reply.get();
    body.attach(reply);
    co_await reply;
    body.throwIfTooLong();
    check(reply);
    body.drain(reply);
    body.throwIfTooLong();
    co_return body.take();
}

QCoro::Task<void> KestruneAPI::exchange(QNetworkRequest request) {
    const QByteArray method = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    const detail::Sent sent = send(request, method);
    QNetworkReply* const reply = sent.reply.get();
    co_await reply;
    check(reply);
}

QCoro::Task<ServerInfo> KestruneAPI::info() {
    const QNetworkRequest request = formRequest(ServerPaths::info(), "GET", false);
    co_return decodeServerInfo(co_await fetch(request));
}

QCoro::Task<QList<RemoteShare>> KestruneAPI::shares() {
    const QNetworkRequest request = makeRequest(ServerPaths::shares(), "GET");
    co_return decodeShares(co_await fetch(request));
}

QCoro::Task<QList<TunnelTarget>> KestruneAPI::tunnels() {
    const QNetworkRequest request = makeRequest(ServerPaths::tunnels(), "GET");
    co_return decodeTunnels(co_await fetch(request));
}

QCoro::Task<QByteArray> KestruneAPI::get(QString path) {
    const QNetworkRequest request = makeRequest(path, "GET");
    co_return co_await fetch(request);
}

QCoro::Task<QList<RemoteEntry>> KestruneAPI::listFolder(QString share, QString path) {
    const QNetworkRequest request = makeRequest(ServerPaths::file(share, path), "GET");
    co_return decodeListing(co_await fetch(request));
}

QCoro::Task<void> KestruneAPI::download(QString share, QString path, QString to,
                                        std::optional<qint64> expectedSize) {
    QNetworkRequest request = makeRequest(ServerPaths::file(share, path), "GET");
    // Set by hand, so Qt neither asks for compression nor unpacks it: the body's length is the file's.
    request.setRawHeader("Accept-Encoding", "identity");

    // The body goes to a temporary file beside the destination, so the final step is a rename on the same
    // file system; the temporary file removes itself on every path that does not reach the rename.
    QTemporaryFile temporary(QFileInfo(to).absolutePath() + QStringLiteral("/.kestrune-download-XXXXXX"));
    errno = 0;
    if (!temporary.open()) {
        throw fileError(to);
    }
    // Large files go on a connection of their own; an answer in chunks comes back to the shared session.
    bool written = false;
    if (expectedSize && *expectedSize >= limits_.directDownloadFrom) {
        written = co_await downloadDirectly(request, temporary, *expectedSize);
    }
    if (!written) {
        detail::BodyWriter writer(&temporary, expectedSize);
        const detail::Sent sent = send(request, "GET");
        QNetworkReply* const reply = sent.reply.get();
        if (downloadProgress_) {
            const QString file = temporary.fileName();
            writer.onWritten([this, reply, file](qint64 bytes) {
                const bool ranges = reply->rawHeader("Accept-Ranges").trimmed().toLower() == "bytes";
                downloadProgress_(file, bytes, ranges);
            });
        }
        writer.attach(reply);
        co_await reply;
        writer.drain(reply);
        writer.throwIfFailed();
        check(reply);
        writer.finish(reply);
    }

    // rename(2) replaces the destination in one step: a reader sees the old file or the new one, and a failed
    // rename leaves the old one (QFile::rename refuses an existing name, so it would have to be removed
    // first).
    temporary.close();
    if (::rename(QFile::encodeName(temporary.fileName()).constData(), QFile::encodeName(to).constData()) !=
        0) {
        throw fileError(to);
    }
    // The renamed file is the result now; nothing is left under the temporary name to delete.
    temporary.setAutoRemove(false);
}

void KestruneAPI::prepareDirectTransfers() {
    // Requests carry the default configuration, so a bare request names the same authorities.
    platform::TlsStream::prepare(detail::authoritiesOf(QNetworkRequest()));
}

QCoro::Task<bool> KestruneAPI::downloadDirectly(QNetworkRequest request, QTemporaryFile& temporary,
                                                qint64 expectedSize) {
    request.setRawHeader("User-Agent", userAgent_);
    detail::SocketDownload direct(request, int(temporary.handle()), temporary.fileName(), expectedSize,
                                  limits_);
    if (downloadProgress_) {
        const QString file = temporary.fileName();
        QObject::connect(&direct, &detail::SocketDownload::progressed, &direct, [this, &direct, file] {
            downloadProgress_(file, direct.written(), direct.acceptsRanges());
        });
    }
    direct.start();
    co_await qCoro(&direct, &detail::SocketDownload::finished);
    if (direct.wantsSharedSession()) {
        co_return false;
    }
    // In the shared session's order: the body's own failures, the status, the transport, the length.
    if (direct.bodyFailure()) {
        throw *direct.bodyFailure();
    }
    if (direct.status()) {
        if (*direct.status() == 401) {
            accountMayBeStale(&account_);
        }
        validateStatus(*direct.status());
    }
    if (direct.failure()) {
        throw *direct.failure();
    }
    if (!direct.status()) {
        throw makeError(APIError::invalidResponse);
    }
    co_return true;
}

QCoro::Task<QByteArray> KestruneAPI::downloadRange(QString share, QString path, qint64 offset,
                                                   qint64 length) {
    if (offset < 0 || length <= 0) {
        throw detail::bodyError(kBodyRefused);
    }
    QNetworkRequest request = makeRequest(ServerPaths::file(share, path), "GET");
    request.setRawHeader("Accept-Encoding", "identity");
    const qint64 last = offset + length - 1;
    request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + '-' + QByteArray::number(last));
    detail::BodyCollector body(length);
    const detail::Sent sent = send(request, "GET");
    QNetworkReply* const reply = sent.reply.get();
    body.attach(reply);
    co_await reply;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200) {
        // The whole file instead of the range: the collector has cut it off already.
        throw detail::bodyError(kBodyRefused);
    }
    body.throwIfTooLong();
    check(reply);
    body.drain(reply);
    body.throwIfTooLong();
    QByteArray bytes = body.take();
    // "bytes first-last/size": exactly the range asked for, or its part before the end of the file.
    const QByteArray range = reply->rawHeader("Content-Range").trimmed();
    const QByteArray prefix = "bytes " + QByteArray::number(offset) + '-';
    const qsizetype slash = range.indexOf('/');
    bool ok = false;
    const qint64 end = range.mid(prefix.size(), slash - prefix.size()).toLongLong(&ok);
    if (status != 206 || !range.startsWith(prefix) || slash < 0 || !ok || end > last ||
        end - offset + 1 != bytes.size()) {
        throw detail::bodyError(kBodyRefused);
    }
    co_return bytes;
}

QCoro::Task<void> KestruneAPI::createFolder(QString share, QString path) {
    const QNetworkRequest request = makeRequest(ServerPaths::folder(share, path), "POST");
    co_await exchange(request);
}

QCoro::Task<qint64> KestruneAPI::upload(QString share, QString path, QString file,
                                        std::optional<QDateTime> modified,
                                        std::function<void(qint64 sent, qint64 total)> progress) {
    QNetworkRequest request = makeRequest(ServerPaths::file(share, path), "PUT");
    request.setRawHeader("Content-Type", "application/octet-stream");
    if (modified) {
        request.setRawHeader("X-Modified-Date", formatDate(*modified).toUtf8());
    }
    if (progress) {
        // Qt drops progress that arrives within 100 ms of the last report, so the last figure before a
        // stall would never be told; the callback is cheap, so it hears every step.
        request.setAttribute(QNetworkRequest::EmitAllUploadProgressSignalsAttribute, true);
    }
    QFile source(file);
    errno = 0;
    if (!source.open(QIODevice::ReadOnly)) {
        throw fileError(file);
    }
    // The length is fixed here: what the caller records as sent must be what the server will hold.
    const qint64 size = source.size();
    if (size >= limits_.directUploadFrom) {
        request.setRawHeader("User-Agent", userAgent_);
        detail::SocketUpload direct(request, file, size, limits_, progress);
        direct.start();
        co_await qCoro(&direct, &detail::SocketUpload::finished);
        if (!direct.status()) {
            throw *direct.failure();
        }
        if (*direct.status() == 401) {
            accountMayBeStale(&account_);
        }
        validateStatus(*direct.status());
        co_return size;
    }
    request.setHeader(QNetworkRequest::ContentLengthHeader, size);
    const detail::Sent sent = send(request, "PUT", &source);
    QNetworkReply* const reply = sent.reply.get();
    if (progress) {
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, progress);
    }
    co_await reply;
    check(reply);
    co_return size;
}

QCoro::Task<void> KestruneAPI::move(QString share, QString from, QString to) {
    QNetworkRequest request = makeRequest(ServerPaths::webdav(share, from), "MOVE");
    request.setRawHeader("Destination", ServerPaths::webdav(share, to).toUtf8());
    request.setRawHeader("Overwrite", "F");
    co_await exchange(request);
}

QCoro::Task<void> KestruneAPI::remove(QString share, QString path) {
    const QNetworkRequest request = makeRequest(ServerPaths::file(share, path), "DELETE");
    try {
        co_await exchange(request);
    } catch (const Error& error) {
        // The item is already gone, which is what was asked for.
        if (apiErrorOf(error) != APIError::notFound) {
            throw;
        }
    }
}

}  // namespace kestrune
