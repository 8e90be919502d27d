#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

namespace kestrune::test {

// Any thread, not shared. A server answer as the raw client read it.
struct RawReply {
    int status = 0;                        // 0: no answer (connection failed or closed early)
    QMap<QByteArray, QByteArray> headers;  // names lower-cased
    QByteArray body;
    bool complete = false;  // the body reached its Content-Length
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

QByteArray basicAuth(const QString& user, const QString& password);

// Sends one request exactly as given (the target is written to the wire unchanged, so escapes and dots are
// not normalised away as a URL class would) over a fresh TLS connection to localhost:port, and reads the
// answer until the server closes. Blocks; for tests only.
RawReply rawRequest(quint16 port, const QByteArray& method, const QByteArray& target,
                    const Headers& headers = {}, const QByteArray& body = {});

// rawRequest with the Basic credentials of user and password.
RawReply authed(quint16 port, const QByteArray& method, const QByteArray& target, const QString& user,
                const QString& password, Headers headers = {}, const QByteArray& body = {});

}  // namespace kestrune::test
