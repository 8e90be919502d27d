/*
 * Turns a socket's connected and error signals and a timer into one awaited bool, all three
 * reporting through a shared OnceFlag.
 */
#include "app/tunnels/TcpProbe.h"

#include "base/OnceFlag.h"

#include <QTcpSocket>
#include <QTimer>

namespace kestrune::tunnels {

QCoro::Task<bool> tcpProbe(QString host, quint16 port, std::chrono::milliseconds timeout) {
    auto flag = std::make_shared<OnceFlag<bool>>();
    auto* socket = new QTcpSocket;
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    // Each lambda keeps its own reference to the flag, so a handler that fires late still reaches
    // a live object.
    QObject::connect(socket, &QAbstractSocket::connected, socket, [flag] { flag->finish(true); });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [flag] { flag->finish(false); });
    QObject::connect(timer, &QTimer::timeout, timer, [flag] { flag->finish(false); });
    timer->start(timeout);
    socket->connectToHost(host, port);
    const bool reachable = co_await *flag;
    // Late answers after the decision change nothing; the connection goes either way.
    timer->stop();
    timer->deleteLater();
    // Handlers are cut before abort(), so closing the socket calls none of them.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    co_return reachable;
}

}  // namespace kestrune::tunnels
