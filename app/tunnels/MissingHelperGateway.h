#pragma once

#include "app/tunnels/HelperGateway.h"
#include "base/Error.h"

#include <QFileInfo>

namespace kestrune::tunnels {

// Main-thread only. The gateway used until a client of the helper's socket is wired in: the helper counts as
// missing when nothing exists at its installed path; when it exists, every call fails with a helper error,
// which the refresh pass shows in the tunnel menu.
class MissingHelperGateway final : public HelperGateway {
public:
    explicit MissingHelperGateway(QString helperPath) : helperPath_(std::move(helperPath)) {}

    bool helperMissing() const override { return !QFileInfo::exists(helperPath_); }
    QCoro::Task<void> callHelper(QMap<QString, QString>) override {
        throw unavailable();
        co_return;
    }
    QCoro::Task<int> listen(QString, quint16) override {
        throw unavailable();
        co_return -1;
    }

private:
    static Error unavailable() {
        return Error(QString::fromLatin1(ErrorDomain::kHelper), 1,
                     QStringLiteral("Hilfsdienst nicht erreichbar"));
    }
    QString helperPath_;
};

}  // namespace kestrune::tunnels
