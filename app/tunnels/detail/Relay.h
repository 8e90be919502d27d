#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <memory>

class QThread;
class QTcpSocket;

namespace kestrune::tunnels::detail {

class StreamSocket;
class TunnelWebSocket;

// Any thread, not shared. Bounds of a relay.
struct RelayOptions {
    // One local read, one message; the next read waits until the previous chunk was handed on.
    qint64 chunkSize = 65536;
    // A ping while the server has sent nothing for this long; two unanswered pings end the relay.
    std::chrono::milliseconds pingInterval{25000};
    // How long the server's answer may still come after the local client ended its sending side.
    std::chrono::milliseconds linger{30000};
    std::chrono::milliseconds handshakeTimeout{60000};
    qint64 maxMessageSize = 4 * 1024 * 1024;
};

// Thread-safe (an atomic count). The connections of one listener: a slot is taken on the main thread when a
// connection is admitted and given back when the last copy of it goes, with the relay on the relay thread.
// A copy of the counter shares the count, so relays that outlive their listener still give theirs back.
class RelayCounter {
public:
    using Slot = std::shared_ptr<void>;
    // A slot, or nothing when `limit` slots are taken.
    Slot take(int limit);
    int inUse() const { return count_->load(); }

private:
    std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

// Any thread, not shared: lives on the relay thread. Base of both relays: owns the accepted local socket,
// ends once (closing everything it holds) and deletes itself.
class Relay : public QObject {
    Q_OBJECT
public:
    Relay(int localFd, RelayOptions options, std::atomic<int>* live, RelayCounter::Slot slot,
          QObject* parent);
    ~Relay() override;
    virtual void start() = 0;

protected:
    void finish();
    StreamSocket* local_ = nullptr;
    RelayOptions options_;
    bool finished_ = false;

private:
    std::atomic<int>* live_;
    RelayCounter::Slot slot_;
};

// Any thread, not shared. Local client ↔ the internal host over TCP. Each direction ends with a half-close
// of the other side, so a client that ends its sending side still gets the whole answer; the relay ends when
// both directions have ended or a socket fails.
class DirectRelay final : public Relay {
    Q_OBJECT
public:
    DirectRelay(int localFd, QString address, quint16 port, RelayOptions options, std::atomic<int>* live,
                RelayCounter::Slot slot, QObject* parent);
    void start() override;

private:
    void connected();
    void pump(StreamSocket* from, StreamSocket* to, bool* ended);
    void checkDone();

    QString address_;
    quint16 port_;
    QTcpSocket* connecting_ = nullptr;
    StreamSocket* remote_ = nullptr;
    bool localEnded_ = false;
    bool remoteEnded_ = false;
};

// Any thread, not shared. Local client ↔ the server's tunnel WebSocket. Local reads become binary messages;
// the server's binary payload goes to the local client as the client takes it. When the local client ends its
// sending side the WebSocket is closed with 1000, and the server's remaining answer is still delivered until
// its own close frame arrives (bounded by `linger`). A failed write to the local client closes with 1001.
class WebSocketRelay final : public Relay {
    Q_OBJECT
public:
    WebSocketRelay(int localFd, QUrl url, QByteArray authorization, RelayOptions options,
                   std::atomic<int>* live, RelayCounter::Slot slot, QObject* parent);
    void start() override;

private:
    void readLocal();
    bool deliver(const QByteArray& chunk);
    void serverEnded();
    void pingTick();

    QUrl url_;
    QByteArray authorization_;
    TunnelWebSocket* ws_ = nullptr;
    QTimer pingTimer_;
    QTimer lingerTimer_;
    bool localEnded_ = false;
    bool serverEnded_ = false;
    bool heardSinceTick_ = false;
    int unansweredPings_ = 0;
};

// Main-thread only (its relays live on its own thread). The thread that carries every relay's bytes, so the
// main thread stays free for the tray and the model whatever the tunnels move.
class RelayHost {
public:
    explicit RelayHost(RelayOptions options = {});
    ~RelayHost();
    RelayHost(const RelayHost&) = delete;
    RelayHost& operator=(const RelayHost&) = delete;

    // Both take ownership of `localFd`; the relay holds `slot` (may be empty) until it ends.
    void startDirect(int localFd, QString address, quint16 port, RelayCounter::Slot slot = {});
    void startWebSocket(int localFd, QUrl url, QByteArray authorization, RelayCounter::Slot slot = {});
    int liveRelays() const { return live_.load(); }
    const RelayOptions& options() const { return options_; }

private:
    RelayOptions options_;
    QThread* thread_;
    QObject* hub_;
    std::atomic<int> live_{0};
};

}  // namespace kestrune::tunnels::detail
