#include "access/detail/Transfer_p.h"

#include <QTimer>

#include <cerrno>
#include <chrono>

namespace kestrune::detail {

namespace {

constexpr std::chrono::seconds kWholeTransferLimit{3600};
constexpr qint64 kChunk = 1 << 20;
constexpr qint64 kReadBuffer = 4 << 20;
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
            return QStringLiteral(
                "Es ist ein SSL-Fehler aufgetreten. Eine sichere Verbindung zum Server kann nicht "
                "hergestellt "
                "werden.");
        case QNetworkReply::RemoteHostClosedError:
            return QStringLiteral("Die Netzwerkverbindung wurde unterbrochen.");
        default:
            return QStringLiteral("Netzwerkfehler (%1).").arg(int(code));
    }
}

Error networkError(QNetworkReply::NetworkError code) {
    return Error(QString::fromLatin1(ErrorDomain::kNetwork), code, transportText(code));
}

bool isSuccessStatus(QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() && status.toInt() >= 200 && status.toInt() <= 299;
}

}  // namespace

void ReplyDeleter::operator()(QNetworkReply* reply) const {
    reply->disconnect();
    if (reply->isRunning()) {
        reply->abort();
    }
    reply->deleteLater();
}

void limitWholeTransfer(QNetworkReply* reply) {
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply] {
        reply->setProperty(kTimedOutProperty, true);
        reply->abort();
    });
    timer->start(kWholeTransferLimit);
}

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
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] { drain(reply); });
}

void BodyWriter::drain(QNetworkReply* reply) {
    if (writeErrno_ != 0) {
        return;
    }
    if (!isSuccessStatus(reply)) {
        reply->skip(reply->bytesAvailable());
        return;
    }
    while (reply->bytesAvailable() > 0) {
        const qint64 length =
            reply->read(buffer_.data(), qMin<qint64>(reply->bytesAvailable(), buffer_.size()));
        if (length <= 0) {
            return;
        }
        errno = 0;
        if (file_->write(buffer_.constData(), length) != length) {
            writeErrno_ = errno != 0 ? errno : EIO;
            reply->abort();
            return;
        }
        written_ += length;
    }
}

void BodyWriter::throwIfWriteFailed() const {
    if (writeErrno_ != 0) {
        throw Error::fromErrno(writeErrno_, file_->fileName());
    }
}

void BodyWriter::finish(QNetworkReply* reply) {
    errno = 0;
    if (!file_->flush()) {
        throw Error::fromErrno(errno != 0 ? errno : EIO, file_->fileName());
    }
    // Qt unpacks compressed bodies itself; the length then counts other bytes, so only plain bodies are
    // checked.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && reply->rawHeader("Content-Encoding").isEmpty() &&
        length.toLongLong() != written_) {
        throw networkError(QNetworkReply::RemoteHostClosedError);
    }
}

}  // namespace kestrune::detail
