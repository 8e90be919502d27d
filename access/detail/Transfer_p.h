#pragma once

#include "access/KestruneAPI.h"
#include "access/detail/SessionPool_p.h"
#include "base/Error.h"

#include <QFileDevice>
#include <QNetworkReply>

#include <functional>
#include <memory>

namespace kestrune::detail {

// Replies are owned by the coroutine that sent them. Deleting one detaches every connection first, so a
// reply that outlives its coroutine (the task was dropped) can no longer call into the coroutine's frame.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// A reply with the session it was sent on; the reply goes first.
struct Sent {
    SessionLease lease;
    ReplyPtr reply;
};

// Aborts the reply when the whole transfer takes longer than `limits.whole`, or when fewer than
// `limits.minimumProgress` bytes move (either way) within one `limits.progressWindow`; it then fails as a
// time-out.
void watchTransfer(QNetworkReply* reply, const TransferLimits& limits);

// Error(Network, KestruneAPI::kBodyLongerThanExpected or kBodyRefused) with its German text.
Error bodyError(qint64 code);

// Error(Network, code) with the German text of that transport failure.
Error networkError(QNetworkReply::NetworkError code);
// The transport failure of a finished reply as Error(Network, QNetworkReply::NetworkError, German text).
Error transportError(QNetworkReply* reply);

// Any thread, not shared (used on the thread of its reply). Streams a reply's body into a file as it
// arrives, so that no more than one read chunk is ever held in memory. Bodies of error statuses are
// discarded. The body may not be longer than its Content-Length, or without one than `expected`; a longer
// body, a body with neither bound and a compressed body abort the reply at once. A failed write aborts it
// too. throwIfFailed reports either.
class BodyWriter {
public:
    BodyWriter(QFileDevice* file, std::optional<qint64> expected) : file_(file), expected_(expected) {}

    void attach(QNetworkReply* reply);
    // Writes what has arrived, once at least `atLeast` bytes wait (everything at the end: 0); refuses the
    // body as soon as it grows beyond its bound.
    void drain(QNetworkReply* reply, qint64 atLeast = 0);
    // Throws the file error of a failed write or the refusal of the body.
    void throwIfFailed() const;
    // Flushes the file and checks the length against Content-Length: a short body is a dropped connection.
    void finish(QNetworkReply* reply);
    // Called with the number of bytes in the file (flushed, so readers of the file see them) after each
    // arrival of good body bytes.
    void onWritten(std::function<void(qint64)> written) { onWritten_ = std::move(written); }

private:
    bool admit(QNetworkReply* reply);

    QFileDevice* file_;
    std::optional<qint64> expected_;
    std::optional<qint64> limit_;  // decided with the first bytes of a good answer
    QByteArray buffer_;            // one read chunk, reused
    qint64 written_ = 0;
    qint64 reported_ = 0;
    std::function<void(qint64)> onWritten_;
    int writeErrno_ = 0;
    qint64 refusal_ = 0;  // kBodyLongerThanExpected or kBodyRefused
};

// Any thread, not shared (used on the thread of its reply). Collects a body that is decoded in memory and
// aborts the reply as soon as it grows beyond `limit` (or announces that it will); throwIfTooLong then throws
// the decoding error.
class BodyCollector {
public:
    explicit BodyCollector(qint64 limit) : limit_(limit) {}

    void attach(QNetworkReply* reply);
    void drain(QNetworkReply* reply);
    void throwIfTooLong() const;
    QByteArray take() { return std::move(body_); }

private:
    qint64 limit_;
    QByteArray body_;
    bool tooLong_ = false;
};

}  // namespace kestrune::detail
