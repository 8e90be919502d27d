#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslSocket>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <memory>

namespace kestrune::test {

// Main-thread only, tests only. A scripted HTTPS peer on loopback with the test certificate: every request's
// head is recorded and handed to the script, which answers however a misbehaving server would (redirects,
// endless or trickling bodies, lying headers). The connection is the script's to write and close.
class HostileServer : public QTcpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray target;
        QHash<QByteArray, QByteArray> headers;  // names lower-cased
    };
    using Script = std::function<void(const Request&, QSslSocket*)>;

    // Listens on `address` (any loopback address) at a free port. The default, 127.0.0.1, also listens on ::1
    // at the same port where the machine has it: "localhost" is both on a standard machine, and a client may
    // try either first.
    explicit HostileServer(Script script, const QString& address = QStringLiteral("127.0.0.1"));

    quint16 port() const { return serverPort(); }
    QString url(const QString& host = QStringLiteral("localhost")) const;
    const QList<Request>& requests() const { return requests_; }
    // Bytes the script wrote that the peer took (written by the socket), summed over all connections.
    qint64 bytesDelivered() const { return delivered_; }

    // A complete answer head; the body, if any, follows.
    static QByteArray head(int status, const QList<std::pair<QByteArray, QByteArray>>& headers);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Script script_;
    std::unique_ptr<QTcpServer> ipv6_;  // the ::1 side of the default address, handing its connections here
    QList<Request> requests_;
    qint64 delivered_ = 0;
};

}  // namespace kestrune::test
