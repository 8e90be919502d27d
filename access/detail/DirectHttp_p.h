#pragma once

#include "platform/tls/TlsStream.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <optional>

namespace kestrune::detail {

// What the requests on a connection of their own (SocketUpload, SocketDownload) share: the request head they
// send and the answer head they read, spoken as plain HTTP/1.1 over a TlsStream.

// The failure Qt's HTTP layer reports for the same transport event, so callers see one error whichever way
// the body went.
QNetworkReply::NetworkError networkCodeOf(platform::TlsStream::Result result);

// "<method> <path> HTTP/1.1", Host, the request's own headers (not Host, Content-Length, Connection or
// Expect, which are the connection's), then `extra` (complete lines) and "Connection: close".
QByteArray requestHead(const QNetworkRequest& request, const QByteArray& method, const QByteArray& extra);

// The certificate authorities the request trusts, as PEM for TlsStream.
QByteArray authoritiesOf(const QNetworkRequest& request);

// Any thread, not shared. An answer's status line and headers.
struct AnswerHead {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case, values trimmed

    // The value of the first header of that (lower-case) name; empty when there is none.
    QByteArray value(const QByteArray& name) const;
    bool has(const QByteArray& name) const;
};

// Takes one answer head off the front of `buffer` once it is complete. Nothing while it is incomplete;
// `malformed` is set for a head that is no HTTP/1.x answer.
std::optional<AnswerHead> takeAnswerHead(QByteArray& buffer, bool& malformed);

// An answer's head longer than this is no answer of the server.
inline constexpr qsizetype kAnswerHeadLimit = 64 << 10;

}  // namespace kestrune::detail
