#pragma once

#include "base/Error.h"

#include <QFileDevice>
#include <QNetworkReply>

#include <memory>

namespace kestrune::detail {

// Replies are owned by the coroutine that sent them. Deleting one detaches every connection first, so a
// reply that outlives its coroutine (the task was dropped) can no longer call into the coroutine's frame.
struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Aborts the reply when the whole transfer takes longer than an hour; it then fails as a time-out.
void limitWholeTransfer(QNetworkReply* reply);

// The transport failure of a finished reply as Error(Network, QNetworkReply::NetworkError, German text).
Error transportError(QNetworkReply* reply);

// Any thread, not shared (used on the thread of its reply). Streams a reply's body into a file as it
// arrives, so that no more than one read chunk is ever held in memory. Bodies of error statuses are
// discarded. A failed write aborts the reply and is reported by throwIfWriteFailed.
class BodyWriter {
public:
    explicit BodyWriter(QFileDevice* file) : file_(file) {}

    void attach(QNetworkReply* reply);
    void drain(QNetworkReply* reply);
    // Throws the file error of a failed write.
    void throwIfWriteFailed() const;
    // Flushes the file and checks the length against Content-Length: a short body is a dropped connection.
    void finish(QNetworkReply* reply);

private:
    QFileDevice* file_;
    QByteArray buffer_;  // one read chunk, reused
    qint64 written_ = 0;
    int writeErrno_ = 0;
};

}  // namespace kestrune::detail
