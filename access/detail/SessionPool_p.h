#pragma once

#include <QHash>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

namespace kestrune::detail {

// Main-thread only. The HTTP sessions of the process. All KestruneAPI objects send through one shared
// QNetworkAccessManager, so a listing reuses a kept-alive connection (and its TLS session) that an earlier
// object opened instead of paying TCP and TLS again. The shared session holds nothing that could carry one
// request's state into another: no response cache, a cookie jar that keeps nothing, no authentication cache
// (credentials travel as a header of each request), redirects never followed.
//
// Qt opens at most six connections per origin and queues further requests of the same manager until one is
// free; a listing queued behind six long downloads would wait for them (and could even run into its idle
// time-out). A request that would have to queue gets a session of its own instead.
class SessionLease {
public:
    // A session for one request to `url`'s origin.
    static SessionLease acquire(const QUrl& url);

    SessionLease(SessionLease&& other) noexcept;
    SessionLease& operator=(SessionLease&&) = delete;
    SessionLease(const SessionLease&) = delete;
    ~SessionLease();

    QNetworkAccessManager* manager() const { return manager_; }
    // True while this lease uses the shared session (tests look).
    bool isShared() const { return shared_; }

    // Qt's limit of connections per origin for HTTP/1.1.
    static constexpr int kConnectionsPerOrigin = 6;

private:
    SessionLease(QNetworkAccessManager* manager, QString origin, bool shared);

    QNetworkAccessManager* manager_;
    QString origin_;
    bool shared_;
};

// Applies the settings every session of the client has (no cache, no cookies, manual redirects).
void configureSession(QNetworkAccessManager& manager);

}  // namespace kestrune::detail
