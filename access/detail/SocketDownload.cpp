#include "access/detail/SocketDownload_p.h"

#include "access/detail/Transfer_p.h"

#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <unistd.h>

namespace kestrune::detail {

using platform::TlsStream;
using Clock = TlsStream::Clock;

namespace {

// One read's worth: large enough that a fast connection writes few, big pieces, small enough to stay in the
// processor's cache between the decryption and the copy into the file.
constexpr qint64 kStep = 256 << 10;

// A Content-Length: digits only, else none.
std::optional<qint64> contentLength(const AnswerHead& head) {
    if (!head.has("content-length")) {
        return std::nullopt;
    }
    const QByteArray text = head.value("content-length");
    bool ok =
        !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const qint64 length = ok ? text.toLongLong(&ok) : -1;
    return ok ? std::optional<qint64>(length) : std::nullopt;
}

}  // namespace

// Any thread, not shared (the worker's). The request's time bounds on a blocking connection: the whole time,
// no byte for the idle time, and fewer than the minimum bytes in any progress window (a server trickling a
// byte now and then).
class Pace {
public:
    explicit Pace(const TransferLimits& limits)
        : limits_(limits),
          whole_(Clock::now() + limits.whole),
          lastByte_(Clock::now()),
          windowEnd_(Clock::now() + limits.progressWindow) {}

    Clock::time_point deadline() const { return std::min({whole_, lastByte_ + limits_.idle, windowEnd_}); }
    Clock::time_point whole() const { return whole_; }
    std::chrono::milliseconds stall() const { return std::min(limits_.idle, limits_.progressWindow); }

    void moved(qint64 bytes) {
        inWindow_ += bytes;
        if (bytes > 0) {
            lastByte_ = Clock::now();
        }
    }
    // After a read ran into deadline(): whether the transfer may go on (a progress window ended with enough
    // bytes moved in it).
    bool goesOn() {
        const auto now = Clock::now();
        if (now >= whole_ || now >= lastByte_ + limits_.idle) {
            return false;
        }
        if (now >= windowEnd_) {
            if (inWindow_ < limits_.minimumProgress) {
                return false;
            }
            inWindow_ = 0;
            windowEnd_ = now + limits_.progressWindow;
        }
        return true;
    }

private:
    const TransferLimits& limits_;
    Clock::time_point whole_;
    Clock::time_point lastByte_;
    Clock::time_point windowEnd_;
    qint64 inWindow_ = 0;
};

SocketDownload::SocketDownload(const QNetworkRequest& request, int fileDescriptor, QString fileName,
                               qint64 expected, const TransferLimits& limits)
    : request_(request),
      fd_(fileDescriptor),
      fileName_(std::move(fileName)),
      expected_(expected),
      limits_(limits) {}

SocketDownload::~SocketDownload() {
    stream_.interrupt();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void SocketDownload::start() {
    head_ = requestHead(request_, "GET", QByteArray());
    worker_ = std::thread([this] {
        run();
        // By name, so that Qt builds the queued call itself (see SocketUpload).
        QMetaObject::invokeMethod(this, "workerDone", Qt::QueuedConnection);
    });
}

void SocketDownload::workerDone() {
    worker_.join();
    emit finished();
}

void SocketDownload::notifyProgress() {
    notifyPending_ = false;
    emit progressed();
}

bool SocketDownload::append(const char* data, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd_, data + done, size_t(size - done), off_t(written_.load() + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            bodyFailure_ = Error::fromErrno(n < 0 && errno != 0 ? errno : EIO, fileName_);
            return false;
        }
        done += n;
    }
    written_ += size;
    if (!notifyPending_.exchange(true)) {
        QMetaObject::invokeMethod(this, "notifyProgress", Qt::QueuedConnection);
    }
    return true;
}

void SocketDownload::run() {
    Pace pace(limits_);
    const QUrl url = request_.url();
    if (url.scheme() != QLatin1String("https")) {
        failure_ = networkError(QNetworkReply::ProtocolUnknownError);  // accounts speak TLS only
        return;
    }
    TlsStream::Result result = stream_.connect(url.host(), quint16(url.port(443)), authoritiesOf(request_),
                                               std::min(pace.whole(), Clock::now() + limits_.idle));
    if (result == TlsStream::Result::ok) {
        result = stream_.write(head_.constData(), head_.size(), pace.stall(), pace.whole());
    }
    if (result != TlsStream::Result::ok) {
        failure_ = networkError(networkCodeOf(result));
        return;
    }
    QByteArray pending;
    for (;;) {
        bool malformed = false;
        if (const std::optional<AnswerHead> head = takeAnswerHead(pending, malformed)) {
            if (head->status < 200) {
                continue;  // an interim answer: the real one follows
            }
            status_ = head->status;
            if (head->status <= 299) {
                readBody(*head, pending, pace);
            }
            return;  // the body of an error status is not read; the connection ends with this answer
        }
        if (malformed) {
            failure_ = networkError(QNetworkReply::ProtocolFailure);
            return;
        }
        const qsizetype before = pending.size();
        result = stream_.read(pending, pace.deadline());
        pace.moved(pending.size() - before);
        if (result == TlsStream::Result::timedOut && pace.goesOn()) {
            continue;
        }
        if (result != TlsStream::Result::ok) {
            failure_ = networkError(networkCodeOf(result));
            return;
        }
    }
}

void SocketDownload::readBody(const AnswerHead& head, QByteArray& pending, Pace& pace) {
    const QByteArray encoding = head.value("content-encoding").toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        // Only plain bodies are asked for ("Accept-Encoding: identity"): a compressed one could unpack to any
        // size.
        bodyFailure_ = bodyError(KestruneAPI::kBodyRefused);
        return;
    }
    const QByteArray transfer = head.value("transfer-encoding").toLower();
    if (!transfer.isEmpty() && transfer != "identity") {
        wantsSharedSession_ = true;
        return;
    }
    const std::optional<qint64> length = contentLength(head);
    const qint64 limit = length ? *length : expected_;
    if (limit < 0) {
        bodyFailure_ = bodyError(KestruneAPI::kBodyRefused);
        return;
    }
    acceptsRanges_ = head.value("accept-ranges").toLower() == "bytes";

    // With a length the body ends there; without one it ends with the connection, and any byte beyond the
    // listed size refuses it at once (the rest could be endless).
    const auto take = [&](const char* data, qint64 size) {
        if (length) {
            size = std::min(size, limit - written_.load());
        } else if (written_.load() + size > limit) {
            bodyFailure_ = bodyError(KestruneAPI::kBodyLongerThanExpected);
            return false;
        }
        return size <= 0 || append(data, size);
    };
    if (!take(pending.constData(), pending.size())) {
        return;
    }
    pending = QByteArray();
    QByteArray buffer(kStep, Qt::Uninitialized);
    while (!length || written_.load() < limit) {
        qint64 got = 0;
        const TlsStream::Result result = stream_.readAvailable(buffer.data(), kStep, got, pace.deadline());
        pace.moved(got);
        if (result == TlsStream::Result::timedOut && pace.goesOn()) {
            continue;
        }
        if (result == TlsStream::Result::closed && !length) {
            return;  // the end of a body without a length
        }
        if (result != TlsStream::Result::ok) {
            // Short of its length: a dropped connection, as the shared session reports it.
            failure_ = networkError(result == TlsStream::Result::closed ? QNetworkReply::RemoteHostClosedError
                                                                        : networkCodeOf(result));
            return;
        }
        if (!take(buffer.constData(), got)) {
            return;
        }
    }
}

}  // namespace kestrune::detail
