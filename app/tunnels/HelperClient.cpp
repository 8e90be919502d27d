/*
 * Sends requests to the helper through its socket, each as one compact JSON object answered by a
 * JSON body and possibly a file descriptor. callHelper() hands over a map of names and values and
 * expects no descriptor; listen() asks for an address and port and returns the descriptor that
 * came with the answer, which the caller then owns and must close. Both pass the body through
 * decode(), so a malformed answer ends in invalidResponse and a refusal in an error of the
 * helper's domain.
 */
#include "app/tunnels/HelperClient.h"

#include "access/APIError.h"
#include "base/BuildSettings.h"
#include "platform/helper/HelperConnection.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

namespace kestrune::tunnels {

namespace {

struct Answer {
    bool ok = false;
    QString error;
};

// The helper answers {"ok":true} or {"ok":false,"error":TEXT}; anything else is not a helper talking.
Answer decode(const QByteArray& body) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Reading the value before the checks does no harm: a body that failed to parse or holds an
    // array yields an empty object, and `ok` is then undefined. A number or text such as 1 or
    // "true" is rejected too, as it is not a boolean.
    const QJsonValue ok = document.object().value(QStringLiteral("ok"));
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !ok.isBool()) {
        throw makeError(APIError::invalidResponse);
    }
    Answer answer;
    answer.ok = ok.toBool();
    // A missing or non-text error becomes an empty string, for which refusal() puts "Fehler".
    answer.error = document.object().value(QStringLiteral("error")).toString();
    return answer;
}

}  // namespace

HelperClient::HelperClient()
    : HelperClient(Paths{BuildSettings::defaults().helperPath, BuildSettings::defaults().helperSocket}) {}

HelperClient::HelperClient(Paths paths, std::chrono::milliseconds timeout)
    : paths_(std::move(paths)), timeout_(timeout) {}

bool HelperClient::helperMissing() const {
    // Any file counts, as the installer puts exactly one there; a dangling link counts as missing.
    return !QFileInfo::exists(paths_.helperExecutable);
}

Error HelperClient::refusal(const QString& text) {
    return Error(ErrorDomain::kHelper, HelperCode::kRefused,
                 text.isEmpty() ? QStringLiteral("Fehler") : text);
}

QCoro::Task<void> HelperClient::callHelper(QMap<QString, QString> map) {
    QJsonObject entries;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        entries.insert(it.key(), it.value());
    }
    QJsonObject request{{QStringLiteral("method"), QStringLiteral("apply")},
                        {QStringLiteral("map"), entries}};
    const QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Compact);
    // A local copy, like `body`, lives in the coroutine's frame and lasts through the wait below.
    const QString socket = paths_.socket;
    helperlink::HelperReply reply = co_await helperlink::exchange(socket, body, timeout_);
    // This comes before decode(), which can throw and would leave the descriptor open.
    if (reply.fd >= 0) {
        ::close(reply.fd);  // an apply passes no descriptor; never keep one that came anyway
    }
    const Answer answer = decode(reply.body);
    if (!answer.ok) {
        throw refusal(answer.error);
    }
}

QCoro::Task<int> HelperClient::listen(QString address, quint16 port) {
    QJsonObject request{{QStringLiteral("method"), QStringLiteral("listen")},
                        {QStringLiteral("address"), address},
                        {QStringLiteral("port"), static_cast<int>(port)}};
    const QByteArray body = QJsonDocument(request).toJson(QJsonDocument::Compact);
    const QString socket = paths_.socket;
    helperlink::HelperReply reply = co_await helperlink::exchange(socket, body, timeout_);
    // From here to the return the descriptor belongs to this function. Whatever is thrown in the
    // block passes through the handler that closes it, including a refusal that came with a
    // descriptor.
    const int fd = reply.fd;
    try {
        const Answer answer = decode(reply.body);
        if (!answer.ok) {
            throw refusal(answer.error);
        }
        // Consent without a descriptor gives the caller nothing to accept connections on, so it
        // counts as an invalid answer.
        if (fd < 0) {
            throw makeError(APIError::invalidResponse);
        }
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw;
    }
    co_return fd;
}

}  // namespace kestrune::tunnels
