/*
 * Turns control operations into single JSON lines and back, and runs the client side of one
 * exchange over a local socket. One table gives the operations' wire names for both directions,
 * and outgoing requests and replies share one compact serializer. The client coroutine connects,
 * writes a request, waits for one complete line under a single deadline, then returns the reply
 * object or throws. The request parser reports bad input as an empty optional instead of throwing.
 */
#include "DomainControlProtocol.h"

#include "base/Error.h"

#include <QCoroLocalSocket>
#include <QCoroSignal>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLocalSocket>

namespace kestrune::fp {
namespace {

struct OpName {
    DomainControlOp op;
    const char* name;
};
// Read in both directions, so parser and builder cannot disagree on a name. Every enumerator needs
// an entry, because domainControlRequest treats a missing one as unreachable.
constexpr OpName kOps[] = {
    {DomainControlOp::SignalWorkingSet, "signalWorkingSet"},
    {DomainControlOp::SignalErrorResolved, "signalErrorResolved"},
    {DomainControlOp::Status, "status"},
    {DomainControlOp::Stop, "stop"},
    {DomainControlOp::Watch, "watch"},
    {DomainControlOp::Configure, "configure"},
};

// The newline is what ends a message. Compact output has no line breaks of its own and JSON
// escapes those inside strings, so the only raw '\n' is the last byte, as in {"ok":true} plus
// newline.
QByteArray line(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

Error processError(ProcessCode code, const QString& text) {
    return Error(ErrorDomain::kProcess, code, text);
}

}  // namespace

std::optional<DomainControlOp> parseDomainControlRequest(const QByteArray& request) {
    // Checked before parsing, so an oversized line costs no JSON work. Exactly 4096 bytes still
    // pass, 4097 do not.
    if (request.size() > kMaxDomainControlLine) {
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(request, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonValue op = document.object().value(QLatin1String("op"));
    if (!op.isString()) {
        return std::nullopt;
    }
    for (const OpName& entry : kOps) {
        if (op.toString() == QLatin1String(entry.name)) {
            return entry.op;
        }
    }
    return std::nullopt;
}

QByteArray domainControlRequest(DomainControlOp op, const QJsonObject& fields) {
    for (const OpName& entry : kOps) {
        if (entry.op == op) {
            // Works on a copy and inserts "op" last, so an "op" among the caller's fields is
            // overwritten by the real operation.
            QJsonObject request = fields;
            request.insert(QStringLiteral("op"), QString::fromLatin1(entry.name));
            return line(request);
        }
    }
    Q_UNREACHABLE();
}

std::optional<DriveSettings> parseDomainControlSettings(const QByteArray& request) {
    if (request.size() > kMaxDomainControlLine) {
        return std::nullopt;
    }
    // No parse error is looked at: a broken document or a non-object yields an empty object, whose
    // "settings" is undefined and fails the isObject check below.
    const QJsonDocument document = QJsonDocument::fromJson(request);
    const QJsonValue settings = document.object().value(QLatin1String("settings"));
    if (!settings.isObject()) {
        return std::nullopt;
    }
    return DriveSettings::fromJson(settings.toObject());
}

QJsonObject domainControlSettingsFields(const DriveSettings& settings) {
    return QJsonObject{{QStringLiteral("settings"), settings.toJson()}};
}

QByteArray domainControlOkReply() {
    return line(QJsonObject{{QStringLiteral("ok"), true}});
}

QByteArray domainControlErrorReply(const QString& message) {
    return line(QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), message}});
}

QByteArray domainControlStatusReply(bool mounted, const QString& mountPath, const SyncReport& sync) {
    QJsonObject reply{{QStringLiteral("ok"), true},
                      {QStringLiteral("mounted"), mounted},
                      {QStringLiteral("mount"), mountPath}};
    // Without unsent edits the key is left out altogether, so a reader has to take a missing
    // "sync" as an empty report.
    if (!sync.isEmpty()) {
        reply.insert(QStringLiteral("sync"), sync.toJson());
    }
    return line(reply);
}

// Path and fields are taken by value because the coroutine outlives the call expression:
// references to a caller's temporaries could dangle after the first suspension.
QCoro::Task<QJsonObject> sendDomainControlRequest(QString socketPath, DomainControlOp op,
                                                  std::chrono::milliseconds timeout, QJsonObject fields) {
    QElapsedTimer elapsed;
    elapsed.start();
    // One budget covers connecting and reading. With a timeout of 5000 ms and 1200 ms gone, 3800
    // ms are left; after 5300 ms the result is 0, not -300, since Qt reads a timeout of -1 as
    // unlimited.
    const auto remaining = [&] {
        return std::max(std::chrono::milliseconds(0), timeout - std::chrono::milliseconds(elapsed.elapsed()));
    };

    // A local connect completes or fails at once unless the server's backlog is full; QCoro's combined
    // connect-and-wait misses a failure that is reported synchronously, so the state is checked here.
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    while (socket.state() == QLocalSocket::ConnectingState && remaining().count() > 0) {
        co_await qCoro(&socket, &QLocalSocket::stateChanged, remaining());
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
        throw processError(ProcessCode::kDomainUnreachable,
                           QStringLiteral("Laufwerksprozess nicht erreichbar: ") + socket.errorString());
    }
    socket.write(domainControlRequest(op, fields));

    // A complete line is looked for before anything else, so a reply still counts when the server
    // closes the connection right after sending it. The waits' results are ignored; each round
    // judges the socket's state afresh.
    while (!socket.canReadLine()) {
        // Bounds what is buffered while no newline has come, here 64 MiB.
        if (socket.bytesAvailable() > kMaxDomainControlReply) {
            throw processError(ProcessCode::kDomainRefused,
                               QStringLiteral("Laufwerksprozess antwortet unverständlich."));
        }
        if (socket.state() != QLocalSocket::ConnectedState) {
            throw processError(ProcessCode::kDomainUnreachable,
                               QStringLiteral("Laufwerksprozess hat die Verbindung ohne Antwort beendet."));
        }
        if (remaining().count() == 0) {
            throw processError(ProcessCode::kDomainTimedOut,
                               QStringLiteral("Laufwerksprozess antwortet nicht."));
        }
        if (socket.bytesAvailable() == 0) {
            co_await qCoro(socket).waitForReadyRead(remaining());
        } else {
            // Part of a long reply is here already: waitForReadyRead would return at once for it, and the
            // loop would spin without the event loop ever reading the rest.
            co_await qCoro(&socket, &QLocalSocket::readyRead, remaining());
        }
    }

    const QByteArray reply = socket.readLine().trimmed();
    socket.disconnectFromServer();
    const QJsonDocument document = QJsonDocument::fromJson(reply);
    if (!document.isObject()) {
        throw processError(ProcessCode::kDomainRefused,
                           QStringLiteral("Laufwerksprozess antwortet unverständlich."));
    }
    QJsonObject object = document.object();
    // A missing or non-boolean "ok" reads as false, so such a reply counts as a refusal, with an
    // empty reason if "error" is absent too.
    if (!object.value(QLatin1String("ok")).toBool()) {
        throw processError(ProcessCode::kDomainRefused, QStringLiteral("Laufwerksprozess lehnt ab: ") +
                                                            object.value(QLatin1String("error")).toString());
    }
    co_return object;
}

}  // namespace kestrune::fp
