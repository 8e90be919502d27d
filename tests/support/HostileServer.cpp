/*
 * Accepts TLS connections on loopback, parses each request head and passes it to the script.
 * Connections from both address families meet in incomingConnection(), the IPv6 ones by way of a
 * Forwarder. Handlers run from the event loop and share requests_ and delivered_ across
 * connections.
 */
#include "tests/support/HostileServer.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <stdexcept>

namespace kestrune::test {

namespace {

QByteArray readPki(const char* name) {
    QFile file(qEnvironmentVariable("KESTRUNE_TEST_PKI") + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("test PKI missing (run inside scripts/test-session)");
    }
    return file.readAll();
}

// Hands the connections it accepts to another server's handler.
class Forwarder : public QTcpServer {
public:
    // Nothing is queued as a pending connection: the descriptor is left to the callback.
    explicit Forwarder(std::function<void(qintptr)> take) : take_(std::move(take)) {}

protected:
    void incomingConnection(qintptr descriptor) override { take_(descriptor); }

private:
    std::function<void(qintptr)> take_;
};

// Really binds a free port to find out; the probe gives it up on return.
bool hasIpv6Loopback() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

}  // namespace

HostileServer::HostileServer(Script script, const QString& address) : script_(std::move(script)) {
    const bool bothFamilies = address == QStringLiteral("127.0.0.1") && hasIpv6Loopback();
    // The free port of one family may be taken in the other: a few tries with new ports.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!listen(QHostAddress(address), 0)) {
            throw std::runtime_error("hostile server cannot listen");
        }
        if (!bothFamilies) {
            return;
        }
        ipv6_ = std::make_unique<Forwarder>([this](qintptr descriptor) { incomingConnection(descriptor); });
        if (ipv6_->listen(QHostAddress::LocalHostIPv6, serverPort())) {
            return;
        }
        // Lets go of the IPv4 port, since listen() fails on a server that is already listening.
        close();
    }
    throw std::runtime_error("hostile server cannot listen on both loopback addresses");
}

QString HostileServer::url(const QString& host) const {
    return QStringLiteral("https://%1:%2").arg(host).arg(port());
}

// Adds no header of its own, not even Content-Length. head(302, {{"Location", "/b"}}) gives the
// status line "HTTP/1.1 302 X", the Location line and the closing blank line.
QByteArray HostileServer::head(int status, const QList<std::pair<QByteArray, QByteArray>>& headers) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
    }
    return out + "\r\n";
}

void HostileServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        socket->deleteLater();
        return;
    }
    socket->setLocalCertificate(QSslCertificate(readPki("server.pem")));
    socket->setPrivateKey(QSslKey(readPki("server.key"), QSsl::Ec));
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::bytesWritten, this, [this](qint64 n) { delivered_ += n; });
    // One buffer per connection, kept alive by the lambda that captures it, as a head may arrive
    // in several pieces.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        // Drops the head and its 4-byte terminator; bytes after it stay in the buffer.
        buffer->remove(0, end + 4);
        Request request;
        // "GET /a HTTP/1.1" gives the method GET and the target /a. value() yields an empty array
        // for a missing part, so a malformed line still reaches the script.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Skips lines without a colon or with an empty name. A repeated header keeps its last
            // value, as insert() replaces.
            if (colon > 0) {
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
            }
        }
        // Recorded before the script runs, so requests() already includes the one being answered.
        requests_.append(request);
        script_(request, socket);
    });
    // Comes last: the handshake needs the certificate and key, and the handlers are in place
    // before any data is decrypted.
    socket->startServerEncryption();
}

}  // namespace kestrune::test
