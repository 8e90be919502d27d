#pragma once

#include <QString>

#include <QCoro/QCoroTask>
#include <chrono>

namespace kestrune::tunnels {

// Whether host:port accepts a TCP connection within `timeout`; never throws. Sends no data: the connection
// is closed as soon as it is up. The first of "connected", "failed" and the time-out decides.
QCoro::Task<bool> tcpProbe(QString host, quint16 port, std::chrono::milliseconds timeout);

}  // namespace kestrune::tunnels
