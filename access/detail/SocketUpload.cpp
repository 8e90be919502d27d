#include "access/detail/SocketUpload_p.h"

#include "access/detail/DirectHttp_p.h"
#include "access/detail/Transfer_p.h"

#include <QFile>
#include <QUrl>

#include <cerrno>
#include <chrono>

namespace kestrune::detail {

namespace {

using platform::TlsStream;

constexpr qint64 kChunk = 1 << 20;
// How long the body waits for the server's "100 Continue" before it goes anyway.
constexpr std::chrono::milliseconds kContinueWait{1000};

}  // namespace

SocketUpload::SocketUpload(const QNetworkRequest& request, QString file, qint64 size,
                           const TransferLimits& limits, std::function<void(qint64, qint64)> progress)
    : request_(request),
      file_(std::move(file)),
      total_(size),
      limits_(limits),
      progress_(std::move(progress)) {
    connect(&progressTimer_, &QTimer::timeout, this, &SocketUpload::report);
}

SocketUpload::~SocketUpload() {
    stream_.interrupt();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void SocketUpload::start() {
    head_ = requestHead(request_, "PUT",
                        "Content-Length: " + QByteArray::number(total_) + "\r\nExpect: 100-continue\r\n");
    if (progress_) {
        progressTimer_.start(100);
    }
    worker_ = std::thread([this] {
        run();
        // By name, so that Qt builds the queued call itself: a functor built here and read on the Qt thread
        // before the join is a hand-over the sanitizer cannot see.
        QMetaObject::invokeMethod(this, "workerDone", Qt::QueuedConnection);
    });
}

void SocketUpload::workerDone() {
    worker_.join();
    progressTimer_.stop();
    report();
    emit finished();
}

void SocketUpload::report() {
    const qint64 sent = sent_.load();
    if (progress_ && sent != reported_) {
        reported_ = sent;
        progress_(sent, total_);
    }
}

void SocketUpload::fail(TlsStream::Result result) {
    failure_ = networkError(networkCodeOf(result));
}

std::optional<int> SocketUpload::readStatus(TlsStream::Clock::time_point deadline, bool goAhead) {
    for (;;) {
        bool malformed = false;
        if (const std::optional<AnswerHead> head = takeAnswerHead(answer_, malformed)) {
            if (head->status == 100 && !goAhead) {
                continue;  // an interim answer: the real one follows
            }
            return head->status;
        }
        if (malformed) {
            failure_ = networkError(QNetworkReply::ProtocolFailure);
            return std::nullopt;
        }
        const TlsStream::Result got = stream_.read(answer_, deadline);
        if (got != TlsStream::Result::ok) {
            if (!goAhead || got != TlsStream::Result::timedOut) {
                fail(got);
            }
            return std::nullopt;
        }
    }
}

void SocketUpload::run() {
    using Clock = TlsStream::Clock;
    const auto whole = Clock::now() + limits_.whole;
    const auto within = [&](std::chrono::milliseconds span) { return std::min(whole, Clock::now() + span); };
    // No byte moved for this long is a stall, as it is for the shared session.
    const std::chrono::milliseconds stall = std::min(limits_.idle, limits_.progressWindow);

    const QUrl url = request_.url();
    if (url.scheme() != QLatin1String("https")) {
        failure_ = networkError(QNetworkReply::ProtocolUnknownError);  // accounts speak TLS only
        return;
    }
    TlsStream::Result result =
        stream_.connect(url.host(), quint16(url.port(443)), authoritiesOf(request_), within(limits_.idle));
    if (result == TlsStream::Result::ok) {
        result = stream_.write(head_.constData(), head_.size(), stall, whole);
    }
    if (result != TlsStream::Result::ok) {
        fail(result);
        return;
    }
    // A final answer now is a refusal before the body.
    if (const std::optional<int> early = readStatus(within(kContinueWait), true); early && *early != 100) {
        if (*early >= 200 && *early <= 299) {
            failure_ = networkError(QNetworkReply::ProtocolFailure);  // success without the file is no answer
        } else {
            status_ = early;
        }
        return;
    }
    if (failure_) {
        return;
    }

    QFile body(file_);
    if (!body.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        failure_ = Error::fromErrno(errno != 0 ? errno : EIO, file_);
        return;
    }
    QByteArray chunk(kChunk, Qt::Uninitialized);
    qint64 sent = 0;
    while (sent < total_) {
        errno = 0;
        const qint64 got = body.read(chunk.data(), qMin(kChunk, total_ - sent));
        if (got <= 0) {
            // Shorter than when the upload began, or unreadable: never send a body that is not the file.
            failure_ = Error::fromErrno(errno != 0 ? errno : EIO, file_);
            return;
        }
        result = stream_.write(chunk.constData(), got, stall, whole);
        if (result != TlsStream::Result::ok) {
            fail(result);
            return;
        }
        sent += got;
        sent_ = sent;
    }
    status_ = readStatus(within(stall), false);
}

}  // namespace kestrune::detail
