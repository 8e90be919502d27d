/*
 * Builds an HTTP/1.1 request by hand, sends it over TLS and splits the raw answer into status,
 * headers and body. Every request asks for "Connection: close", because the end of the connection
 * is what ends reading. Failures are not thrown: without a handshake or a full header the reply
 * keeps its defaults, status 0 among them.
 */
#include "tests/server/HttpsClient.h"

#include <QSslSocket>

namespace kestrune::test {

// For user "a" and password "b" this encodes "a:b" and gives "Basic YTpi".
QByteArray basicAuth(const QString& user, const QString& password) {
    return "Basic " + (user + ':' + password).toUtf8().toBase64();
}

RawReply rawRequest(quint16 port, const QByteArray& method, const QByteArray& target, const Headers& headers,
                    const QByteArray& body) {
    RawReply reply;
    QSslSocket socket;
    socket.connectToHostEncrypted(QStringLiteral("localhost"), port);
    if (!socket.waitForEncrypted(15000)) {
        return reply;
    }
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
        hasLength = hasLength || name.compare("content-length", Qt::CaseInsensitive) == 0;
    }
    // A caller's own Content-Length is sent untouched, even a wrong one. Otherwise an empty PUT or
    // POST still states 0, while an empty GET states nothing.
    if (!hasLength && (!body.isEmpty() || method == "PUT" || method == "POST")) {
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    socket.write(request);
    QByteArray data;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000)) {
        data += socket.readAll();
    }
    // Picks up bytes still buffered when the loop ended.
    data += socket.readAll();

    const int headerEnd = data.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return reply;
    }
    const QList<QByteArray> lines = data.left(headerEnd).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    reply.status = statusLine.value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0) {
            // A repeated header name keeps its last value only.
            reply.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
    }
    reply.body = data.mid(headerEnd + 4);
    // Without a Content-Length, expected is -1 and the reply counts as complete; with 10 announced
    // and 7 received it does not.
    const qsizetype expected = reply.headers.value("content-length", "-1").toLongLong();
    reply.complete = expected < 0 || reply.body.size() == expected;
    return reply;
}

RawReply authed(quint16 port, const QByteArray& method, const QByteArray& target, const QString& user,
                const QString& password, Headers headers, const QByteArray& body) {
    headers.prepend({"Authorization", basicAuth(user, password)});
    return rawRequest(port, method, target, headers, body);
}

}  // namespace kestrune::test
