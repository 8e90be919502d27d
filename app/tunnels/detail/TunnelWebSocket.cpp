/*
 * Runs the client side of a WebSocket as a state machine: open() connects, startHandshake() sends
 * the HTTP upgrade, readHandshake() checks the answer, and process() then parses frames straight
 * out of the socket's buffer. process() is entered from readyRead, from resume() and when the peer
 * hangs up, and it keeps its place in the frame and message fields between calls. Binary payload
 * goes to onPayload in pieces, control frames to processControl(). Outgoing frames pass through
 * writeFrame(). Errors end in fail(), which sets the closed state before it touches the socket, so
 * late socket errors are ignored.
 */
#include "app/tunnels/detail/TunnelWebSocket.h"

#include "app/tunnels/detail/StreamSocket.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslSocket>

#include <cstring>

namespace kestrune::tunnels::detail {
namespace {

// The values go on the wire as they are. Code below relies on the order too: kClose and above are
// control frames, anything lower belongs to a message.
enum Opcode : quint8 { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

constexpr qint64 kChunk = 65536;
// Decrypted bytes Qt may hold for us; beyond it Qt stops reading the socket and the kernel's window closes.
constexpr qint64 kReadBuffer = 256 * 1024;
// Must stay below kReadBuffer: the socket never buffers more than that, so readHandshake() could
// otherwise not see that an endless header is too long.
constexpr qint64 kMaxHandshake = 16 * 1024;

QByteArray acceptFor(const QByteArray& key) {
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

// XORs the payload in place; `offset` is the position of `data` within the payload, which selects
// the mask byte to start with.
void applyMask(char* data, qint64 size, const char mask[4], qint64 offset) {
    qint64 i = 0;
    // Word-wise where the mask is aligned to the start of the payload; the tail byte by byte.
    if (offset % 4 == 0 && size >= 8) {
        quint64 word;
        quint32 m32;
        std::memcpy(&m32, mask, 4);
        // The mask twice over, so one XOR covers eight bytes. Mask and data are both copied with
        // memcpy, so the result does not depend on the byte order of the machine.
        const quint64 m64 = (quint64(m32) << 32) | m32;
        for (; i + 8 <= size; i += 8) {
            std::memcpy(&word, data + i, 8);
            word ^= m64;
            std::memcpy(data + i, &word, 8);
        }
    }
    // `i` is 0 or a multiple of 8 here, so the mask index continues correctly after the word loop.
    // With 13 bytes, 8 go as one word and 5 here.
    for (; i < size; ++i) {
        data[i] ^= mask[(offset + i) % 4];
    }
}

// Which rule of the protocol a server frame starting with `b0` `b1` breaks, or nothing. No extension is
// negotiated; a server never masks; control frames are whole and short; a message's continuations follow
// its first frame, and no new message starts before the last one ended.
const char* frameRuleBroken(quint8 b0, quint8 b1, bool inMessage) {
    const bool fin = (b0 & 0x80) != 0;
    const quint8 opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0) {
        return "Erweiterungsbits";
    }
    if ((b1 & 0x80) != 0) {
        return "maskiert";
    }
    if (opcode >= kClose) {
        if (opcode != kClose && opcode != kPing && opcode != kPong) {
            return "unbekannte Steuernachricht";
        }
        // 126 and 127 announce an extended length, so this refuses them as well. process() can
        // therefore count on control payloads of at most 125 bytes.
        if (!fin || (b1 & 0x7F) > 125) {
            return "zerteilte oder zu lange Steuernachricht";
        }
        return nullptr;
    }
    if (opcode == kContinuation) {
        return inMessage ? nullptr : "Fortsetzung ohne Anfang";
    }
    if (opcode != kText && opcode != kBinary) {
        return "unbekannte Nachrichtenart";
    }
    return inMessage ? "neue Nachricht vor dem Ende der vorigen" : nullptr;
}

// `name` must be given in lower case, as only the header's side is lowered. The first match wins;
// trimming also removes the '\r' that splitting at '\n' leaves. A missing header gives an empty
// value, which fails the comparisons in readHandshake().
QByteArray headerValue(const QByteArray& head, const QByteArray& name) {
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return {};
}

}  // namespace

TunnelWebSocket::TunnelWebSocket(QUrl url, QByteArray authorization, Options options, QObject* parent)
    : QObject(parent), url_(std::move(url)), authorization_(std::move(authorization)), options_(options) {
    handshakeTimer_.setSingleShot(true);
    connect(&handshakeTimer_, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("Zeitüberschreitung beim Öffnen des Tunnels")); });
}

TunnelWebSocket::~TunnelWebSocket() {
    if (socket_) {
        // Disconnected first, so that signals from abort() do not run handlers on an object being
        // destroyed.
        socket_->disconnect(this);
        socket_->abort();
    }
}

void TunnelWebSocket::open() {
    socket_ = new QSslSocket(this);
    socket_->setReadBufferSize(kReadBuffer);
    state_ = State::connecting;
    // Covers connecting, TLS and the HTTP answer together: it is stopped only when the tunnel
    // opens or ends.
    handshakeTimer_.start(options_.handshakeTimeout);
    connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (state_ == State::closed) {
            return;
        }
        if (state_ == State::open && socket_->error() == QAbstractSocket::RemoteHostClosedError) {
            // What is still buffered is delivered first; ending without a close frame fails after that.
            transportEnded_ = true;
            process();
            return;
        }
        fail(socket_->errorString());
    });
    connect(socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        fail(errors.isEmpty() ? QStringLiteral("TLS-Fehler") : errors.first().errorString());
    });
    connect(socket_, &QIODevice::readyRead, this, [this] {
        if (state_ == State::handshake) {
            readHandshake();
        } else if (state_ == State::open) {
            process();
        }
    });
    // QSslSocket reports plaintext handed to TLS (bytesWritten) and ciphertext handed to the kernel
    // (encryptedBytesWritten) separately; the socket has drained only when both are gone.
    const auto checkDrained = [this] {
        if (socket_->bytesToWrite() == 0 && socket_->encryptedBytesToWrite() == 0) {
            Q_EMIT drained();
        }
    };
    connect(socket_, &QIODevice::bytesWritten, this, checkDrained);
    connect(socket_, &QSslSocket::encryptedBytesWritten, this, checkDrained);
    const bool secure = url_.scheme() == QLatin1String("wss");
    const quint16 port = quint16(url_.port(secure ? 443 : 80));
    if (secure) {
        // With "wss" the request, and the authorization in it, is written only after encryption is
        // up; `connected` would come too early.
        connect(socket_, &QSslSocket::encrypted, this, &TunnelWebSocket::startHandshake);
        socket_->connectToHostEncrypted(url_.host(), port);
    } else {
        connect(socket_, &QAbstractSocket::connected, this, &TunnelWebSocket::startHandshake);
        socket_->connectToHost(url_.host(), port);
    }
}

void TunnelWebSocket::startHandshake() {
    if (state_ != State::connecting) {
        return;
    }
    state_ = State::handshake;
    if (socket_->socketDescriptor() >= 0) {
        prepareSocket(int(socket_->socketDescriptor()));
    }
    // 16 random bytes, filled as four 32-bit words. The Base64 text is kept in key_ because the
    // server's answer is checked against it.
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()), 4);
    key_ = nonce.toBase64();
    QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url_.hasQuery()) {
        target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
    }
    QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
    // The port is named only if the URL has one: host:8443, but plain host when the default
    // applies.
    if (url_.port() != -1) {
        host += ':' + QByteArray::number(url_.port());
    }
    // No User-Agent of our own: the tunnel is not the API client's session.
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
                         "\r\nSec-WebSocket-Version: 13\r\nAuthorization: " + authorization_ + "\r\n\r\n";
    socket_->write(request);
}

void TunnelWebSocket::readHandshake() {
    // Only peeked, so an incomplete header stays in the buffer and is looked at again with the
    // next readyRead.
    const QByteArray seen = socket_->peek(kMaxHandshake);
    const int end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
        if (seen.size() >= kMaxHandshake) {
            fail(QStringLiteral("Ungültige Antwort des Servers"));
        }
        return;
    }
    // Takes the header and its blank line, nothing more: frames that arrived in the same packet
    // stay for process().
    const QByteArray head = socket_->read(end + 4);
    const QByteArray statusLine = head.left(head.indexOf("\r\n"));
    const QList<QByteArray> parts = statusLine.split(' ');
    // "HTTP/1.1 101 Switching Protocols" gives 101; a line without a second word, or with one that
    // is no number, gives 0 and is refused.
    const int status = parts.size() >= 2 ? parts[1].toInt() : 0;
    if (status != 101) {
        fail(status == 401 ? QStringLiteral("Anmeldung abgelehnt")
                           : QStringLiteral("Tunnel abgelehnt (HTTP %1)").arg(status));
        return;
    }
    if (headerValue(head, "upgrade").toLower() != "websocket" ||
        headerValue(head, "sec-websocket-accept") != acceptFor(key_)) {
        fail(QStringLiteral("Ungültige Antwort des Servers"));
        return;
    }
    handshakeTimer_.stop();
    state_ = State::open;
    // Emitted before process(), so the consumer hears of the open tunnel before its first payload.
    // process() is called directly because frames already buffered may bring no further readyRead.
    Q_EMIT opened();
    process();
}

bool TunnelWebSocket::sendBinary(const QByteArray& bytes) {
    if (state_ != State::open || closeSent_) {
        return false;
    }
    writeFrame(kBinary, bytes.constData(), bytes.size());
    return true;
}

void TunnelWebSocket::sendClose(quint16 code) {
    if (state_ != State::open || closeSent_) {
        return;
    }
    // Big-endian: 1000 becomes 0x03 0xE8.
    const char payload[2] = {char(code >> 8), char(code & 0xFF)};
    writeFrame(kClose, payload, 2);
    closeSent_ = true;
    // Into the kernel now: a relay whose local client failed ends right after this, and its socket's buffer
    // would go with it.
    socket_->flush();
}

void TunnelWebSocket::sendPing() {
    if (state_ == State::open && !closeSent_) {
        writeFrame(kPing, nullptr, 0);
    }
}

qint64 TunnelWebSocket::bytesToWrite() const {
    return socket_ ? socket_->bytesToWrite() + socket_->encryptedBytesToWrite() : 0;
}

// Emits neither failed() nor closedByServer(); the state changes first, so the error handler stays
// quiet too.
void TunnelWebSocket::abort() {
    state_ = State::closed;
    handshakeTimer_.stop();
    if (socket_) {
        socket_->abort();
    }
}

void TunnelWebSocket::writeFrame(quint8 opcode, const char* data, qint64 size) {
    QByteArray frame;
    // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
    frame.reserve(14 + size);
    // 0x80 marks the final frame: each message is sent whole, in a single one. In the length byte
    // the same bit says that the payload is masked, as a client's must be.
    frame += char(0x80 | opcode);
    if (size < 126) {
        frame += char(0x80 | size);
    } else if (size <= 0xFFFF) {
        // 300 bytes are sent as 126, then 0x01 0x2C.
        frame += char(0x80 | 126);
        frame += char(size >> 8);
        frame += char(size & 0xFF);
    } else {
        // Eight bytes, highest first: 70000 ends in 0x01 0x11 0x70, after five zero bytes.
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += char((quint64(size) >> shift) & 0xFF);
        }
    }
    char mask[4];
    const quint32 random = QRandomGenerator::global()->generate();
    std::memcpy(mask, &random, 4);
    frame.append(mask, 4);
    const qint64 start = frame.size();
    frame.append(data, size);
    // Masks the copy inside the frame; the caller's bytes stay as they are.
    applyMask(frame.data() + start, size, mask, 0);
    socket_->write(frame);
}

void TunnelWebSocket::resume() {
    paused_ = false;
    process();
}

void TunnelWebSocket::process() {
    // A consumer may call resume() from inside onPayload; the loop below already goes on then.
    if (processing_ || state_ != State::open) {
        return;
    }
    processing_ = true;
    // onPayload may delete this object, so the loop condition and the check after the loop ask
    // `alive` before they touch a member.
    const QPointer<TunnelWebSocket> alive(this);
    while (alive && state_ == State::open && !paused_) {
        if (!inFrame_) {
            // 2 bytes plus at most 8 of length; server frames carry no mask. Nothing is consumed
            // until the header is complete, so leaving the loop here is harmless and the next call
            // starts over.
            const QByteArray head = socket_->peek(10);
            if (head.size() < 2) {
                break;
            }
            const quint8 b0 = quint8(head[0]);
            const quint8 b1 = quint8(head[1]);
            const bool fin = (b0 & 0x80) != 0;
            const quint8 opcode = b0 & 0x0F;
            if (const char* broken = frameRuleBroken(b0, b1, inMessage_)) {
                failWithClose(
                    1002,
                    QStringLiteral("Ungültige Nachricht des Servers (%1)").arg(QString::fromLatin1(broken)));
                break;
            }
            qint64 need = 2;
            quint64 length = b1 & 0x7F;
            if (length == 126) {
                need += 2;
            } else if (length == 127) {
                need += 8;
            }
            if (head.size() < need) {
                break;
            }
            if (length == 126) {
                length = (quint64(quint8(head[2])) << 8) | quint8(head[3]);
            } else if (length == 127) {
                length = 0;
                for (int i = 0; i < 8; ++i) {
                    length = (length << 8) | quint8(head[2 + i]);
                }
            }
            // Control frames may arrive between the pieces of a message and must leave its size
            // and opcode alone.
            if (opcode < kClose) {
                // The whole message counts, continuations included; a 64-bit length could wrap a sum, so the
                // room left is compared instead.
                const qint64 sofar = opcode == kContinuation ? messageSize_ : 0;
                // With a maximum of 4194304 and 4000000 bytes so far, a continuation may bring at
                // most 194304. Passing this check also means that the length fits into qint64
                // below.
                if (length > quint64(options_.maxMessageSize - sofar)) {
                    failWithClose(1009, QStringLiteral("Nachricht des Servers zu groß"));
                    break;
                }
                // Continuations carry opcode 0, so the first frame's opcode is kept to tell binary
                // from text later.
                if (opcode != kContinuation) {
                    messageOpcode_ = opcode;
                }
                messageSize_ = sofar + qint64(length);
                inMessage_ = !fin;
            }
            socket_->skip(need);
            frameOpcode_ = opcode;
            frameRemaining_ = qint64(length);
            inFrame_ = true;
            Q_EMIT activity();
        }
        if (frameOpcode_ >= kClose) {
            // Control payload is handled only when complete; being so short, it always fits into
            // the read buffer.
            if (socket_->bytesAvailable() < frameRemaining_) {
                break;
            }
            QByteArray payload = socket_->read(frameRemaining_);
            inFrame_ = false;
            if (!processControl(frameOpcode_, payload)) {
                break;
            }
            continue;
        }
        // An empty frame is finished as soon as its header is read; onPayload is not called for
        // it.
        if (frameRemaining_ == 0) {
            inFrame_ = false;
            continue;
        }
        const qint64 available = socket_->bytesAvailable();
        if (available == 0) {
            break;
        }
        // A 100000-byte frame with 80000 bytes buffered gives chunks of 65536 and 14464, and the
        // last 20000 once they arrive.
        QByteArray chunk = socket_->read(std::min({frameRemaining_, available, kChunk}));
        frameRemaining_ -= chunk.size();
        if (frameRemaining_ == 0) {
            inFrame_ = false;
        }
        // Text was read from the socket like the rest, to reach the next frame, and is dropped
        // here.
        if (messageOpcode_ == kBinary && onPayload) {
            if (!onPayload(chunk)) {
                paused_ = true;
            }
        }
    }
    if (!alive) {
        return;
    }
    processing_ = false;
    // Reached with the buffer used up or holding only an incomplete frame. A pause postpones the
    // failure, as whole chunks may still be waiting.
    if (transportEnded_ && state_ == State::open && !paused_) {
        fail(QStringLiteral("Verbindung vom Server getrennt"));
    }
}

// Answers whether process() may go on reading: true after a ping or pong, false after a close.
bool TunnelWebSocket::processControl(quint8 opcode, const QByteArray& payload) {
    if (opcode == kPing) {
        if (!closeSent_) {
            writeFrame(kPong, payload.constData(), payload.size());
        }
        return true;
    }
    if (opcode == kClose) {
        const int code = payload.size() >= 2 ? (quint8(payload[0]) << 8) | quint8(payload[1]) : 1005;
        if (!closeSent_) {
            // Echo the close as the protocol asks; the server then ends the TCP connection.
            const char echo[2] = {char(code == 1005 ? 0x03 : payload[0]),
                                  char(code == 1005 ? 0xE8 : payload[1])};
            writeFrame(kClose, echo, 2);
            closeSent_ = true;
        }
        // Closed before disconnecting, so the server hanging up is not reported as a failure.
        // Unlike abort(), disconnectFromHost() still sends what is queued, here the echo.
        state_ = State::closed;
        handshakeTimer_.stop();
        socket_->disconnectFromHost();
        Q_EMIT closedByServer(code);
        return false;
    }
    return true;  // pong
}

void TunnelWebSocket::failWithClose(quint16 code, const QString& reason) {
    if (state_ == State::open && !closeSent_) {
        const char payload[2] = {char(code >> 8), char(code & 0xFF)};
        writeFrame(kClose, payload, 2);
        closeSent_ = true;
        // Into the kernel now: fail() drops the connection, and the server should learn why.
        socket_->flush();
    }
    fail(reason);
}

// Only the first failure counts; later calls return at once. The signal comes last, when timer and
// socket are already stopped.
void TunnelWebSocket::fail(const QString& reason) {
    if (state_ == State::closed) {
        return;
    }
    state_ = State::closed;
    handshakeTimer_.stop();
    if (socket_) {
        socket_->abort();
    }
    Q_EMIT failed(reason);
}

}  // namespace kestrune::tunnels::detail
