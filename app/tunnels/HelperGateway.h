#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

namespace kestrune::tunnels {

// Main-thread only. The tunnel service's one view of the privileged helper, so that the refresh pass and the
// listeners can be tested with a fake and the real Unix-socket client can be tested on its own.
class HelperGateway {
public:
    virtual ~HelperGateway() = default;

    // True when no helper executable exists at its installed path (a build setting).
    virtual bool helperMissing() const = 0;

    // Sends the whole desired host → loopback address map (an empty map withdraws everything). Returns on
    // success; throws kestrune::Error (domain "Helper", code 1, the helper's text or "Fehler") when the
    // helper refuses, or a transport error when it cannot be reached. A fresh connection per call.
    virtual QCoro::Task<void> callHelper(QMap<QString, QString> map) = 0;

    // A listening TCP socket on address:port for ports a user cannot bind (below the unprivileged-port
    // start). The caller owns the returned descriptor. Throws kestrune::Error when refused or unreachable.
    virtual QCoro::Task<int> listen(QString address, quint16 port) = 0;
};

}  // namespace kestrune::tunnels
