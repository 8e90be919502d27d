/*
 * Carries a QNetworkReply to its end: bounds its time, takes its body into a file or into memory,
 * and turns what went wrong into an Error. Signal handlers do the work while the event loop runs
 * and only record why they aborted the reply. The caller asks for that record once the reply has
 * finished, and the checking functions throw it. A file body goes through attach(), drain() and
 * finish() in that order, with one limit fixed by the first admission.
 */
#include "access/detail/Transfer_p.h"

#include <QTimer>

#include <cerrno>
#include <chrono>
#include <memory>

namespace kestrune::detail {

namespace {

constexpr qint64 kChunk = 1 << 20;
// Has to stay above kChunk: drain() waits for a full chunk, and a smaller buffer would fill up and
// stop the socket before that chunk was complete.
constexpr qint64 kReadBuffer = 4 << 20;
// Set on the reply just before a timer aborts it, so that transportError() can tell the cause
// later.
const char* const kTimedOutProperty = "kestruneTimedOut";

QString transportText(QNetworkReply::NetworkError code) {
    switch (code) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
            return QStringLiteral("Der Server ist nicht erreichbar.");
        case QNetworkReply::TimeoutError:
        case QNetworkReply::ProxyTimeoutError:
            return QStringLiteral("Zeitüberschreitung bei der Anforderung.");
        case QNetworkReply::SslHandshakeFailedError:
            // Almost always the certificate: issued for another host, expired or from an unknown issuer.
            return QStringLiteral(
                "Das Zertifikat des Servers ist ungültig (falscher Servername, abgelaufen oder nicht "
                "vertrauenswürdig). Eine sichere Verbindung zum Server kann nicht hergestellt werden.");
        case QNetworkReply::RemoteHostClosedError:
            return QStringLiteral("Die Netzwerkverbindung wurde unterbrochen.");
        default:
            return QStringLiteral("Netzwerkfehler (%1).").arg(int(code));
    }
}

// Without an answer head the attribute is invalid, which counts as no success. Redirects and 304
// are no success either.
bool isSuccessStatus(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() && status.toInt() >= 200 && status.toInt() <= 299;
}

}  // namespace

Error networkError(QNetworkReply::NetworkError code) {
    return Error(ErrorDomain::kNetwork, code, transportText(code));
}

// Signals are cut first because abort() emits finished() at once, and a handler could reach
// objects its owner has already destroyed. Deletion waits for the event loop, as this may run
// inside one of the reply's own signals.
void ReplyDeleter::operator()(QNetworkReply* reply) const {
    reply->disconnect();
    if (reply->isRunning()) {
        reply->abort();
    }
    reply->deleteLater();
}

void watchTransfer(QNetworkReply* reply, const TransferLimits& limits) {
    // Both timers are children of the reply and end with it.
    auto* whole = new QTimer(reply);
    whole->setSingleShot(true);
    QObject::connect(whole, &QTimer::timeout, reply, [reply] {
        reply->setProperty(kTimedOutProperty, true);
        reply->abort();
    });
    whole->start(limits.whole);

    // Bytes moved either way, counted from Qt's progress signals; the window timer compares them with the
    // count at the previous tick. Qt's own idle timer covers a window without any byte.
    struct Progress {
        qint64 received = 0;
        qint64 sent = 0;
        qint64 atLastTick = 0;
    };
    auto progress = std::make_shared<Progress>();
    // Qt hands over running totals, so they are assigned, not added.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [progress](qint64 received, qint64) { progress->received = received; });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [progress](qint64 sent, qint64) { progress->sent = sent; });
    auto* window = new QTimer(reply);
    const qint64 minimum = limits.minimumProgress;
    QObject::connect(window, &QTimer::timeout, reply, [reply, progress, minimum] {
        const qint64 now = progress->received + progress->sent;
        const qint64 moved = now - progress->atLastTick;
        progress->atLastTick = now;
        // With a minimum of 1000, a count going from 5000 to 5600 moved 600 bytes and ends the
        // transfer. The window timer ticks on after the reply has finished, hence the isRunning()
        // check.
        if (moved > 0 && moved < minimum && reply->isRunning()) {
            reply->setProperty(kTimedOutProperty, true);
            reply->abort();
        }
    });
    window->start(limits.progressWindow);
}

Error bodyError(qint64 code) {
    return Error(ErrorDomain::kNetwork, code,
                 code == KestruneAPI::kBodyLongerThanExpected
                     ? QStringLiteral("Die Datei auf dem Server ist größer als erwartet; sie hat sich "
                                      "vermutlich geändert.")
                     : QStringLiteral("Der Server hat eine Antwort gesendet, die nicht angenommen werden "
                                      "kann (unbekannte Länge oder nicht angeforderte Kodierung)."));
}

// An abort by BodyWriter or BodyCollector also leaves OperationCanceledError, so throwIfFailed()
// or throwIfTooLong() must be asked first, or a refused body would read as a time-out.
Error transportError(QNetworkReply* reply) {
    // Qt reports its idle time-out as a cancelled operation; nothing else here cancels a reply that is then
    // validated, so both time-outs read as one.
    if (reply->property(kTimedOutProperty).toBool() ||
        reply->error() == QNetworkReply::OperationCanceledError) {
        return networkError(QNetworkReply::TimeoutError);
    }
    return networkError(reply->error());
}

void BodyWriter::attach(QNetworkReply* reply) {
    // Bounds what Qt holds in memory: with the buffer full it stops reading the socket until drain() empties
    // it.
    reply->setReadBufferSize(kReadBuffer);
    buffer_.resize(kChunk);
    // Qt reports every TLS record; gathering a chunk first writes the file in 1 MiB steps instead of 16 KiB
    // ones. The bounds are still checked with every report.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] { drain(reply, kChunk); });
}

// Fixes the limit once. Content-Length wins over the expected size: 500 announced and 400 expected
// gives 500. An expected size of 0 is valid and admits only an empty body.
bool BodyWriter::admit(QNetworkReply* reply) {
    if (limit_) {
        return true;
    }
    // Only plain bodies are asked for ("Accept-Encoding: identity"): a compressed one could unpack to any
    // size.
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!encoding.isEmpty() && encoding != "identity") {
        refusal_ = KestruneAPI::kBodyRefused;
    } else if (length.isValid() && length.toLongLong() >= 0) {
        limit_ = length.toLongLong();
        return true;
    } else if (expected_ && *expected_ >= 0) {
        limit_ = *expected_;
        return true;
    } else {
        refusal_ = KestruneAPI::kBodyRefused;
    }
    // The reason is stored before the abort, since handlers run during it.
    reply->abort();
    return false;
}

void BodyWriter::drain(QNetworkReply* reply, qint64 atLeast) {
    // The first failure stands, and signals arriving after it change nothing.
    if (writeErrno_ != 0 || refusal_ != 0) {
        return;
    }
    if (!isSuccessStatus(reply)) {
        // An error page must not land in the file, yet it has to be consumed, or the bounded read
        // buffer would fill and the reply never finish.
        reply->skip(reply->bytesAvailable());
        return;
    }
    if (!admit(reply)) {
        return;
    }
    const qint64 available = reply->bytesAvailable();
    // With a limit of 1000 and 900 written, 150 waiting bytes are refused before one of them
    // reaches the file.
    if (written_ + available > *limit_) {
        // Stop at once: the rest could be endless.
        refusal_ = KestruneAPI::kBodyLongerThanExpected;
        reply->abort();
        return;
    }
    // The bytes stay in Qt's buffer and are counted again at the next call.
    if (available < atLeast) {
        return;
    }
    while (reply->bytesAvailable() > 0) {
        const qint64 length =
            reply->read(buffer_.data(), qMin<qint64>(reply->bytesAvailable(), buffer_.size()));
        if (length <= 0) {
            return;
        }
        // bytesAvailable() is asked anew each round, so bytes that arrived since the first check
        // are measured here.
        if (written_ + length > *limit_) {
            // Stop at once: the rest could be endless.
            refusal_ = KestruneAPI::kBodyLongerThanExpected;
            reply->abort();
            return;
        }
        // Cleared so that a failed write cannot report a stale errno; EIO stands in when none is
        // set.
        errno = 0;
        if (file_->write(buffer_.constData(), length) != length) {
            writeErrno_ = errno != 0 ? errno : EIO;
            reply->abort();
            return;
        }
        written_ += length;
    }
    if (onWritten_ && written_ > reported_) {
        errno = 0;
        // Flushed before the callback, so that whoever reads the file finds the bytes it is told
        // about.
        if (!file_->flush()) {
            writeErrno_ = errno != 0 ? errno : EIO;
            reply->abort();
            return;
        }
        // Updated first, so a drain() entered from the callback does not report the same count
        // twice.
        reported_ = written_;
        onWritten_(written_);
    }
}

void BodyWriter::throwIfFailed() const {
    if (writeErrno_ != 0) {
        throw Error::fromErrno(writeErrno_, file_->fileName());
    }
    if (refusal_ != 0) {
        throw bodyError(refusal_);
    }
}

// Does not read the reply: a last piece below kChunk needs a drain() with a small atLeast
// beforehand, or the length check below fails.
void BodyWriter::finish(QNetworkReply* reply) {
    errno = 0;
    if (!file_->flush()) {
        throw Error::fromErrno(errno != 0 ? errno : EIO, file_->fileName());
    }
    // An empty good body never reached drain(); it still has to be admitted.
    if (!admit(reply)) {
        throwIfFailed();
    }
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // 990 bytes written of 1000 announced is a dropped connection. Without a length, a body
    // shorter than expected passes here.
    if (length.isValid() && length.toLongLong() != written_) {
        throw networkError(QNetworkReply::RemoteHostClosedError);
    }
}

void BodyCollector::attach(QNetworkReply* reply) {
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Ends an oversized answer on its headers alone. Error statuses pass here, but drain()
        // still counts their bytes.
        if (length.isValid() && length.toLongLong() > limit_ && isSuccessStatus(reply)) {
            tooLong_ = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] { drain(reply); });
}

void BodyCollector::drain(QNetworkReply* reply) {
    if (tooLong_) {
        return;
    }
    const qint64 available = reply->bytesAvailable();
    if (available <= 0) {
        return;
    }
    // Reaching the limit exactly is allowed: with 60 of 100 bytes held, 40 more fit and 41 abort.
    if (body_.size() + available > limit_) {
        tooLong_ = true;
        reply->abort();
        return;
    }
    body_.append(reply->read(available));
}

void BodyCollector::throwIfTooLong() const {
    if (tooLong_) {
        throw Error(ErrorDomain::kDecoding, DecodingCode::kCorrupted,
                    QStringLiteral("Die Daten konnten nicht gelesen werden, da die Antwort des Servers zu "
                                   "groß ist."));
    }
}

}  // namespace kestrune::detail
