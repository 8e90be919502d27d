#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <QCoro/QCoroTask>
#include <optional>

class QIODevice;
class QNetworkAccessManager;

namespace kestrune::updater {

// What came back for one request.
struct Received {
    std::optional<int> status;  // the HTTP status; none when the answer was not HTTP
    qint64 bytes = 0;           // body bytes kept (never more than the cap)
    bool tooLarge = false;      // the body went beyond the cap and the transfer was stopped there
};

// Main-thread only (runs on the thread of `session`). Sends a GET and streams the body into `out` as it
// arrives, never holding more than one read chunk in memory. A body announced or found to be larger than
// `cap` stops the transfer at once (tooLarge). A transport failure (no network, time-out, TLS, a connection
// dropped mid-body) throws Error(Network); a failed write throws Error(Posix). Only bodies of status 200 are
// written.
QCoro::Task<Received> receive(QNetworkAccessManager& session, QNetworkRequest request, QIODevice& out,
                              qint64 cap);

// The body of a small document in memory (status 200 only).
struct Document {
    std::optional<int> status;
    QByteArray body;
    bool tooLarge = false;
};
QCoro::Task<Document> fetchDocument(QNetworkAccessManager& session, QNetworkRequest request, qint64 cap);

// Streams the body into a new file at `path`, created private to the user (0600); the file is removed again
// when the transfer fails.
QCoro::Task<Received> downloadFile(QNetworkAccessManager& session, QNetworkRequest request, QString path,
                                   qint64 cap);

}  // namespace kestrune::updater
