#pragma once

#include "app/tunnels/detail/Relay.h"

#include <QTcpServer>

namespace kestrune::tunnels {

// Main-thread only. A TCP listener of one (target, port). Accepted connections are handed on as bare
// descriptors (no QTcpSocket is made here): the relay that takes them runs on the relay thread.
class TunnelListener : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;

    // The relays of this listener's connections, also after it is gone.
    detail::RelayCounter relays;

Q_SIGNALS:
    void accepted(int fd);

protected:
    void incomingConnection(qintptr fd) override { Q_EMIT accepted(int(fd)); }
};

}  // namespace kestrune::tunnels
