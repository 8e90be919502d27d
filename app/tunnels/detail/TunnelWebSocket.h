#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>

class QSslSocket;

namespace kestrune::tunnels::detail {

// Any thread, not shared: lives on the relay thread. The client end of one tunnel WebSocket (RFC 6455) over
// QSslSocket ("wss") or plain TCP ("ws"). Framing is done here rather than by QWebSocket because a relay must
// be able to stop reading while its local client is slow: payload is handed out in chunks of at most 64 KiB
// only when the consumer asks (pull), so unread data stays in the kernel and TCP flow control reaches the
// server. A binary message's payload is streamed, never assembled, and a message over the maximum size (all
// its frames together) fails the socket with close code 1009; a frame that breaks the protocol (masked, a
// fragmented control frame, a new message inside an unfinished one) with 1002. Text messages are dropped.
// Pings are answered; receiving goes on after our own close frame until the server's close frame arrives.
class TunnelWebSocket : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds handshakeTimeout{60000};
        qint64 maxMessageSize = 4 * 1024 * 1024;
    };

    TunnelWebSocket(QUrl url, QByteArray authorization, Options options, QObject* parent = nullptr);
    ~TunnelWebSocket() override;

    void open();
    bool isOpen() const { return state_ == State::open; }

    // One binary message with exactly these bytes. Returns false when the socket is not open.
    bool sendBinary(const QByteArray& bytes);
    // Our close frame (no reason); receiving goes on until the server closes too.
    void sendClose(quint16 code);
    void sendPing();
    qint64 bytesToWrite() const;
    // Drops the connection at once.
    void abort();

    // The consumer of binary payload: gets the next chunk and answers whether it takes another one now. When
    // it answers false, nothing more is handed out until resume().
    std::function<bool(const QByteArray&)> onPayload;
    void resume();

Q_SIGNALS:
    void opened();
    // The handshake failed, the transport broke or the server broke the protocol.
    void failed(const QString& reason);
    // The server's close frame arrived (code 1005 when it carried none).
    void closedByServer(int code);
    // Any frame arrived (data, ping, pong, close): the peer is alive.
    void activity();
    // Everything written has been handed to the kernel.
    void drained();

private:
    enum class State { idle, connecting, handshake, open, closed };
    void startHandshake();
    void readHandshake();
    void process();
    bool processControl(quint8 opcode, const QByteArray& payload);
    void writeFrame(quint8 opcode, const char* data, qint64 size);
    void fail(const QString& reason);
    // Fails after our close frame with `code` (1002 protocol error, 1009 message too big).
    void failWithClose(quint16 code, const QString& reason);

    QUrl url_;
    QByteArray authorization_;
    Options options_;
    QSslSocket* socket_ = nullptr;
    QTimer handshakeTimer_;
    QByteArray key_;
    State state_ = State::idle;
    bool closeSent_ = false;
    bool paused_ = false;
    bool processing_ = false;
    bool transportEnded_ = false;

    // Frame being read.
    bool inFrame_ = false;
    quint8 frameOpcode_ = 0;
    qint64 frameRemaining_ = 0;
    // Message being read: its opcode, its size so far, and whether its last frame is still to come.
    quint8 messageOpcode_ = 0;
    qint64 messageSize_ = 0;
    bool inMessage_ = false;
};

}  // namespace kestrune::tunnels::detail
