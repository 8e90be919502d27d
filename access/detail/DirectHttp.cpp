/*
 * Builds the text of an HTTP/1.1 request and takes apart an answer's head, both on byte arrays
 * without touching a socket. requestHead announces that the connection closes after the exchange.
 * takeAnswerHead can be called again as bytes are added to the same buffer, and it leaves what
 * follows the head in place. networkCodeOf and authoritiesOf translate between the stream and Qt's
 * types, and only authoritiesOf keeps state across calls, one cached list behind a lock.
 */
#include "access/detail/DirectHttp_p.h"
#include "base/Mutex.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

namespace kestrune::detail {

using platform::TlsStream;

QNetworkReply::NetworkError networkCodeOf(TlsStream::Result result) {
    switch (result) {
        case TlsStream::Result::hostNotFound:
            return QNetworkReply::HostNotFoundError;
        case TlsStream::Result::refused:
            return QNetworkReply::ConnectionRefusedError;
        case TlsStream::Result::timedOut:
            return QNetworkReply::TimeoutError;
        case TlsStream::Result::closed:
            return QNetworkReply::RemoteHostClosedError;
        case TlsStream::Result::handshakeFailed:
            return QNetworkReply::SslHandshakeFailedError;
        case TlsStream::Result::interrupted:
            return QNetworkReply::OperationCanceledError;
        default:
            return QNetworkReply::UnknownNetworkError;
    }
}

QByteArray requestHead(const QNetworkRequest& request, const QByteArray& method, const QByteArray& extra) {
    const QUrl url = request.url();
    QByteArray head =
        method + ' ' + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + " HTTP/1.1\r\n";
    // What remains is the host, with its port if the URL names one, as in "//host:8443"; the
    // slashes are no part of the header's value.
    QByteArray host = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveUserInfo | QUrl::RemovePath |
                                    QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (host.startsWith("//")) {
        host.remove(0, 2);
    }
    head += "Host: " + host + "\r\n";
    for (const QByteArray& name : request.rawHeaderList()) {
        const QByteArray lower = name.toLower();
        // Header names ignore case, hence the lower-case copy. As the request's own Content-Length
        // is dropped, a body's length has to come in through `extra`.
        if (lower != "host" && lower != "content-length" && lower != "connection" && lower != "expect") {
            head += name + ": " + request.rawHeader(name) + "\r\n";
        }
    }
    head += extra + "Connection: close\r\n\r\n";
    return head;
}

QByteArray authoritiesOf(const QNetworkRequest& request) {
    // Every request of a process names the same list; writing its ~150 certificates as PEM again for each
    // transfer held up its first bytes.
    static Mutex lock;  // leaf lock
    static QList<QSslCertificate> lastList GUARDED_BY(lock);
    static QByteArray lastPem GUARDED_BY(lock);
    const QList<QSslCertificate> certificates = request.sslConfiguration().caCertificates();
    {
        // The lock is not held while the PEM text is made. Two threads may then convert the same
        // list at once, which costs time only, as each returns its own result. List and text are
        // later stored under one lock so that they stay a pair.
        const MutexLock guard(lock);
        if (certificates == lastList) {
            return lastPem;
        }
    }
    QByteArray authorities;
    for (const QSslCertificate& certificate : certificates) {
        authorities += certificate.toPem();
    }
    const MutexLock guard(lock);
    lastList = certificates;
    lastPem = authorities;
    return authorities;
}

QByteArray AnswerHead::value(const QByteArray& name) const {
    for (const auto& [key, text] : headers) {
        if (key == name) {
            return text;
        }
    }
    return {};
}

// Tells a header with an empty value from an absent one, which value() answers alike.
bool AnswerHead::has(const QByteArray& name) const {
    for (const auto& header : headers) {
        if (header.first == name) {
            return true;
        }
    }
    return false;
}

std::optional<AnswerHead> takeAnswerHead(QByteArray& buffer, bool& malformed) {
    malformed = false;
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // An unfinished head stays in the buffer for the next call, but past 65536 bytes it is
        // malformed, so a caller need not collect without end.
        malformed = buffer.size() > kAnswerHeadLimit;
        return std::nullopt;
    }
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    // The head and its four closing bytes go before the status is checked, so a refused head is
    // consumed too. What stays is the start of the body or, after an interim 100, the next head.
    buffer.remove(0, end + 4);
    // "HTTP/1.1 201 Created": the three digits after the first space.
    const QByteArray statusLine = lines.value(0).trimmed();
    const QList<QByteArray> parts = statusLine.split(' ');
    bool ok = false;
    AnswerHead head;
    head.status = parts.size() >= 2 ? parts.at(1).toInt(&ok) : 0;
    if (!statusLine.startsWith("HTTP/1.") || !ok || head.status < 100 || head.status > 599) {
        malformed = true;
        return std::nullopt;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;  // not a header; nothing the client reads can hide in it
        }
        head.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    return head;
}

}  // namespace kestrune::detail
