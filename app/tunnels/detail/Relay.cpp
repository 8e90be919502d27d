#include "app/tunnels/detail/Relay.h"

#include "app/tunnels/detail/StreamSocket.h"
#include "app/tunnels/detail/TunnelWebSocket.h"

#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace kestrune::tunnels::detail {

RelayCounter::Slot RelayCounter::take(int limit) {
    int used = count_->load();
    do {
        if (used >= limit) {
            return {};
        }
    } while (!count_->compare_exchange_weak(used, used + 1));
    // The deleter holds the count, so a slot outliving its counter still gives itself back.
    return Slot(count_.get(), [count = count_](void*) { count->fetch_sub(1); });
}

Relay::Relay(int localFd, RelayOptions options, std::atomic<int>* live, RelayCounter::Slot slot,
             QObject* parent)
    : QObject(parent),
      local_(new StreamSocket(localFd, this)),
      options_(options),
      live_(live),
      slot_(std::move(slot)) {
    ++*live_;
}

Relay::~Relay() {
    --*live_;
}

void Relay::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    local_->close();
    deleteLater();
}

// ---- direct ----

DirectRelay::DirectRelay(int localFd, QString address, quint16 port, RelayOptions options,
                         std::atomic<int>* live, RelayCounter::Slot slot, QObject* parent)
    : Relay(localFd, options, live, std::move(slot), parent), address_(std::move(address)), port_(port) {}

void DirectRelay::start() {
    local_->setReadEnabled(false);
    connecting_ = new QTcpSocket(this);
    connect(connecting_, &QAbstractSocket::connected, this, &DirectRelay::connected);
    connect(connecting_, &QAbstractSocket::errorOccurred, this, [this] {
        if (!remote_) {
            finish();
        }
    });
    connecting_->connectToHost(address_, port_);
}

void DirectRelay::connected() {
    // QTcpSocket resolves and connects; the bytes then move through a socket that can half-close.
    const int fd = ::dup(int(connecting_->socketDescriptor()));
    connecting_->disconnect(this);
    connecting_->abort();
    connecting_->deleteLater();
    connecting_ = nullptr;
    if (fd < 0) {
        finish();
        return;
    }
    remote_ = new StreamSocket(fd, this);
    connect(local_, &StreamSocket::readable, this, [this] { pump(local_, remote_, &localEnded_); });
    connect(remote_, &StreamSocket::readable, this, [this] { pump(remote_, local_, &remoteEnded_); });
    connect(remote_, &StreamSocket::drained, this, [this] { local_->setReadEnabled(!localEnded_); });
    connect(local_, &StreamSocket::drained, this, [this] { remote_->setReadEnabled(!remoteEnded_); });
    connect(local_, &StreamSocket::failed, this, &DirectRelay::finish);
    connect(remote_, &StreamSocket::failed, this, &DirectRelay::finish);
    local_->setReadEnabled(true);
}

void DirectRelay::pump(StreamSocket* from, StreamSocket* to, bool* ended) {
    // A few chunks per wake-up while the other side takes each one at once: one chunk is still all a
    // direction holds, but a busy connection costs fewer turns of the event loop.
    for (int round = 0; round < 16; ++round) {
        if (finished_ || *ended) {
            return;
        }
        if (to->bytesToWrite() > 0) {
            from->setReadEnabled(false);
            return;
        }
        QByteArray chunk;
        switch (from->read(chunk, options_.chunkSize)) {
            case StreamSocket::ReadResult::data:
                if (!to->write(chunk)) {
                    return;  // failed() ends the relay
                }
                if (to->bytesToWrite() > 0) {
                    from->setReadEnabled(false);
                    return;
                }
                break;
            case StreamSocket::ReadResult::wouldBlock:
                return;
            case StreamSocket::ReadResult::endOfStream:
                *ended = true;
                to->shutdownWrite();
                checkDone();
                return;
            case StreamSocket::ReadResult::error:
                finish();
                return;
        }
    }
}

void DirectRelay::checkDone() {
    if (localEnded_ && remoteEnded_ && local_->bytesToWrite() == 0 && remote_->bytesToWrite() == 0) {
        remote_->close();
        finish();
    } else if (localEnded_ && remoteEnded_) {
        // The last bytes are still on their way; end when they are out.
        connect(local_, &StreamSocket::drained, this, &DirectRelay::checkDone, Qt::UniqueConnection);
        connect(remote_, &StreamSocket::drained, this, &DirectRelay::checkDone, Qt::UniqueConnection);
    }
}

// ---- WebSocket ----

WebSocketRelay::WebSocketRelay(int localFd, QUrl url, QByteArray authorization, RelayOptions options,
                               std::atomic<int>* live, RelayCounter::Slot slot, QObject* parent)
    : Relay(localFd, options, live, std::move(slot), parent),
      url_(std::move(url)),
      authorization_(std::move(authorization)) {
    pingTimer_.setInterval(options_.pingInterval);
    connect(&pingTimer_, &QTimer::timeout, this, &WebSocketRelay::pingTick);
    lingerTimer_.setSingleShot(true);
    connect(&lingerTimer_, &QTimer::timeout, this, [this] {
        if (ws_) {
            ws_->abort();
        }
        finish();
    });
}

void WebSocketRelay::start() {
    // Nothing is read locally before the server has accepted the tunnel.
    local_->setReadEnabled(false);
    ws_ = new TunnelWebSocket(url_, authorization_,
                              TunnelWebSocket::Options{options_.handshakeTimeout, options_.maxMessageSize},
                              this);
    ws_->onPayload = [this](const QByteArray& chunk) { return deliver(chunk); };
    connect(ws_, &TunnelWebSocket::opened, this, [this] {
        pingTimer_.start();
        local_->setReadEnabled(true);
    });
    connect(ws_, &TunnelWebSocket::failed, this, &WebSocketRelay::serverEnded);
    connect(ws_, &TunnelWebSocket::closedByServer, this, &WebSocketRelay::serverEnded);
    connect(ws_, &TunnelWebSocket::activity, this, [this] { heardSinceTick_ = true; });
    connect(ws_, &TunnelWebSocket::drained, this, [this] {
        if (!localEnded_ && !serverEnded_) {
            local_->setReadEnabled(true);
        }
    });
    connect(local_, &StreamSocket::readable, this, &WebSocketRelay::readLocal);
    connect(local_, &StreamSocket::drained, this, [this] {
        if (serverEnded_) {
            return;
        }
        ws_->resume();
    });
    connect(local_, &StreamSocket::failed, this, [this] {
        // The local client cannot take what the server sends.
        ws_->sendClose(1001);
        finish();
    });
    ws_->open();
}

void WebSocketRelay::readLocal() {
    if (finished_) {
        return;
    }
    if (serverEnded_) {
        // The tunnel is gone; read and drop until the client ends too, so closing sends no reset.
        QByteArray discard;
        const StreamSocket::ReadResult r = local_->read(discard, options_.chunkSize);
        if (r == StreamSocket::ReadResult::endOfStream || r == StreamSocket::ReadResult::error) {
            finish();
        }
        return;
    }
    if (localEnded_ || !ws_->isOpen()) {
        local_->setReadEnabled(false);
        return;
    }
    if (ws_->bytesToWrite() > 0) {
        local_->setReadEnabled(false);
        return;
    }
    QByteArray chunk;
    switch (local_->read(chunk, options_.chunkSize)) {
        case StreamSocket::ReadResult::data:
            ws_->sendBinary(chunk);
            if (ws_->bytesToWrite() > 0) {
                local_->setReadEnabled(false);
            }
            return;
        case StreamSocket::ReadResult::wouldBlock:
            return;
        case StreamSocket::ReadResult::endOfStream:
        case StreamSocket::ReadResult::error:
            // Close 1000, but keep delivering the server's answer until its own close frame arrives.
            localEnded_ = true;
            local_->setReadEnabled(false);
            ws_->sendClose(1000);
            lingerTimer_.start(options_.linger);
            return;
    }
}

bool WebSocketRelay::deliver(const QByteArray& chunk) {
    if (finished_ || !local_->write(chunk)) {
        return false;
    }
    return local_->bytesToWrite() == 0;
}

void WebSocketRelay::serverEnded() {
    if (serverEnded_ || finished_) {
        return;
    }
    serverEnded_ = true;
    pingTimer_.stop();
    local_->shutdownWrite();
    if (localEnded_) {
        if (local_->bytesToWrite() == 0) {
            finish();
        } else {
            connect(local_, &StreamSocket::drained, this, &WebSocketRelay::finish);
        }
        return;
    }
    // Wait for the client to end too (its next read sees end of stream), bounded by the linger time.
    lingerTimer_.start(options_.linger);
    local_->setReadEnabled(true);
}

void WebSocketRelay::pingTick() {
    if (heardSinceTick_) {
        heardSinceTick_ = false;
        unansweredPings_ = 0;
        return;
    }
    if (unansweredPings_ >= 2) {
        // The server or the path to it is gone without a word: end the local connection.
        ws_->abort();
        finish();
        return;
    }
    ++unansweredPings_;
    ws_->sendPing();
}

// ---- host ----

RelayHost::RelayHost(RelayOptions options) : options_(options), thread_(new QThread), hub_(new QObject) {
    thread_->setObjectName(QStringLiteral("tunnel-relays"));
    hub_->moveToThread(thread_);
    thread_->start();
}

RelayHost::~RelayHost() {
    // Relays end with their hub, on their own thread, before the thread stops.
    QMetaObject::invokeMethod(
        hub_, [hub = hub_] { delete hub; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
}

void RelayHost::startDirect(int localFd, QString address, quint16 port, RelayCounter::Slot slot) {
    QMetaObject::invokeMethod(hub_, [this, localFd, address, port, slot] {
        auto* relay = new DirectRelay(localFd, address, port, options_, &live_, slot, hub_);
        relay->start();
    });
}

void RelayHost::startWebSocket(int localFd, QUrl url, QByteArray authorization, RelayCounter::Slot slot) {
    QMetaObject::invokeMethod(hub_, [this, localFd, url, authorization, slot] {
        auto* relay = new WebSocketRelay(localFd, url, authorization, options_, &live_, slot, hub_);
        relay->start();
    });
}

}  // namespace kestrune::tunnels::detail
