#include "access/detail/SessionPool_p.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>
#include <QPointer>

namespace kestrune::detail {

namespace {

// Main-thread only. Keeps nothing: the shared session may not hand one account's cookies to another.
class NoCookies final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

struct Shared {
    QPointer<QNetworkAccessManager> manager;
    QHash<QString, int> inFlight;  // requests on the shared manager per origin
};

Shared& sharedState() {
    static Shared value;
    return value;
}

Shared& shared() {
    Shared& state = sharedState();
    if (!state.manager) {
        // Owned by the application object, so it goes (and takes its HTTP thread with it) before Qt does;
        // deleted already among the application's post routines, while the application object is still
        // known: the HTTP thread's closing sockets look up the TLS backend, which ties itself to it, and
        // would print a warning into the command line's output once it is gone.
        state.manager = new QNetworkAccessManager(QCoreApplication::instance());
        static bool routineAdded = false;
        if (!routineAdded) {
            routineAdded = true;
            qAddPostRoutine([] { delete sharedState().manager; });
        }
        configureSession(*state.manager);
        state.inFlight.clear();
    }
    return state;
}

QString originOf(const QUrl& url) {
    return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') +
           QString::number(url.port(url.scheme() == QLatin1String("http") ? 80 : 443));
}

}  // namespace

void configureSession(QNetworkAccessManager& manager) {
    manager.setCache(nullptr);
    manager.setCookieJar(new NoCookies(&manager));
    // No request needs a redirect, and following one would send the Basic authorization to whatever host
    // the answer names.
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

SessionLease SessionLease::acquire(const QUrl& url) {
    Shared& state = shared();
    QString origin = originOf(url);
    int& count = state.inFlight[origin];
    if (count < kConnectionsPerOrigin) {
        ++count;
        return SessionLease(state.manager, std::move(origin), true);
    }
    auto* own = new QNetworkAccessManager();
    configureSession(*own);
    return SessionLease(own, std::move(origin), false);
}

SessionLease::SessionLease(QNetworkAccessManager* manager, QString origin, bool shared)
    : manager_(manager), origin_(std::move(origin)), shared_(shared) {}

SessionLease::SessionLease(SessionLease&& other) noexcept
    : manager_(other.manager_), origin_(std::move(other.origin_)), shared_(other.shared_) {
    other.manager_ = nullptr;
}

SessionLease::~SessionLease() {
    if (!manager_) {
        return;
    }
    if (!shared_) {
        // Later: the reply it owns may still be on its way out.
        manager_->deleteLater();
        return;
    }
    Shared& state = sharedState();
    if (state.manager == manager_) {
        if (int& count = state.inFlight[origin_]; count > 0) {
            --count;
        }
    }
}

}  // namespace kestrune::detail
