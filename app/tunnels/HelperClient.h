#pragma once

#include "app/tunnels/HelperGateway.h"
#include "base/Error.h"

#include <chrono>

namespace kestrune::tunnels {

// Main-thread only. The real gateway: talks to the helper over its Unix socket, one fresh connection per
// call. Each call has one outcome — the reply, a transport failure or the time-out, whichever comes first —
// and the connection is closed on every path before the call returns.
class HelperClient : public HelperGateway {
public:
    struct Paths {
        QString helperExecutable;  // its presence decides helperMissing
        QString socket;
    };

    // Paths from the build settings.
    HelperClient();
    explicit HelperClient(Paths paths, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    bool helperMissing() const override;
    QCoro::Task<void> callHelper(QMap<QString, QString> map) override;
    QCoro::Task<int> listen(QString address, quint16 port) override;

    // The error for a refusal: domain "Helper", code 1, the helper's text or "Fehler" when it sent none.
    static Error refusal(const QString& text);

private:
    Paths paths_;
    std::chrono::milliseconds timeout_;
};

}  // namespace kestrune::tunnels
