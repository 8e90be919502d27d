/*
 * Fetches an HTTP response under a size cap and streams it into a device, which is a memory buffer
 * for fetchDocument() and a newly created file for downloadFile(). receive() does the transfer for
 * both: its signal handlers write or stop, record why they stopped, and the code after the await
 * turns that into a result or an exception. Error statuses and an exceeded cap come back as
 * results, so callers have to check both before using the data.
 */
#include "app/updater/Download.h"

#include "base/Error.h"
#include "access/detail/Transfer_p.h"

#include <QBuffer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QCoro/QCoroNetworkReply>
#include <cerrno>

namespace kestrune::updater {
namespace {

constexpr qint64 kChunk = 256 * 1024;
constexpr qint64 kReadBuffer = 4 * 1024 * 1024;

}  // namespace

// The session and the device are held by reference across the await, so both must outlive the
// task. The request is taken by value.
QCoro::Task<Received> receive(QNetworkAccessManager& session, QNetworkRequest request, QIODevice& out,
                              qint64 cap) {
    Received result;
    // A failed write is noted here and thrown after the await, because an exception must not leave
    // a Qt signal handler.
    int writeErrno = 0;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    detail::ReplyPtr reply(session.get(request));
    QNetworkReply* r = reply.get();
    // Bounds what Qt holds in memory: with the buffer full it stops reading the socket until we drain it.
    r->setReadBufferSize(kReadBuffer);
    const auto isOk = [r] {
        const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return status.isValid() && status.toInt() == 200;
    };
    // Stops early when the announced length is already over the cap. A response without a length,
    // or with a wrong one, is still caught by the count during reading.
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [&result, r, cap, isOk] {
        const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
        if (isOk() && length.isValid() && length.toLongLong() > cap) {
            result.tooLarge = true;
            r->abort();
        }
    });
    QObject::connect(r, &QNetworkReply::readyRead, r, [&, r] {
        if (result.tooLarge || writeErrno != 0) {
            return;
        }
        if (!isOk()) {
            // The body of any other status is dropped but still has to be drained: with a bounded
            // read buffer, unread data would stall the reply before it finishes.
            r->skip(r->bytesAvailable());
            return;
        }
        while (r->bytesAvailable() > 0) {
            const qint64 n = r->read(buffer.data(), qMin<qint64>(r->bytesAvailable(), buffer.size()));
            if (n <= 0) {
                return;
            }
            // Tested before writing, so the device never receives more than the cap: with a cap of
            // 1000 and 900 bytes written, a piece of 200 is refused whole and 900 remain.
            if (result.bytes + n > cap) {
                result.tooLarge = true;
                r->abort();
                return;
            }
            // Reset so that an older error is not mistaken for this one; EIO stands in when the
            // device fails without setting errno.
            errno = 0;
            if (out.write(buffer.constData(), n) != n) {
                writeErrno = errno != 0 ? errno : EIO;
                r->abort();
                return;
            }
            result.bytes += n;
        }
    });
    if (!r->isFinished()) {
        co_await r;
    }
    const QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        result.status = status.toInt();
    }
    // The handlers' own reasons come first, because abort() also leaves an error on the reply that
    // would otherwise be reported as a transport failure.
    if (writeErrno != 0) {
        throw Error::fromErrno(writeErrno);
    }
    if (result.tooLarge) {
        co_return result;
    }
    // A failure without a status is a transport failure; with a good status a body cut short is one as well.
    // Error statuses themselves are answers, not failures.
    if (r->error() != QNetworkReply::NoError && (!status.isValid() || status.toInt() == 200)) {
        throw detail::transportError(r);
    }
    co_return result;
}

QCoro::Task<Document> fetchDocument(QNetworkAccessManager& session, QNetworkRequest request, qint64 cap) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const Received received = co_await receive(session, request, buffer, cap);
    Document document;
    document.status = received.status;
    document.tooLarge = received.tooLarge;
    // When the cap was exceeded, this holds the part written before the stop.
    document.body = buffer.data();
    co_return document;
}

QCoro::Task<Received> downloadFile(QNetworkAccessManager& session, QNetworkRequest request, QString path,
                                   qint64 cap) {
    QFile file(path);
    // NewOnly makes opening fail if the path already exists. That failure is thrown outside the
    // try block, so a file that was there before is not removed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw Error::fromErrno(errno != 0 ? errno : EIO, path);
    }
    try {
        const Received received = co_await receive(session, request, file, cap);
        errno = 0;
        // QFile buffers writes, so an error such as a full disk may not show until the flush.
        if (!file.flush()) {
            throw Error::fromErrno(errno != 0 ? errno : EIO, path);
        }
        co_return received;
    } catch (...) {
        // Only an exception removes the file. A result with tooLarge or an error status leaves it
        // in place, partial or empty, for the caller to deal with.
        file.remove();
        throw;
    }
}

}  // namespace kestrune::updater
