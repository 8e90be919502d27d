#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

namespace kestrune {
class AppModel;
}

// The protocol between a later start of `kestrune` and the instance already running in the session.
namespace kestrune::instance {

// What the running instance of the session is, for the requests a later start hands to it.
struct InstanceRole {
    bool tray = false;
    // Brings the status window (signed in) or the login window forward (the tray only).
    std::function<void()> show;
    // Ends the instance as "Beenden" does; called after the reply has gone out.
    std::function<void()> quit;
};

// Answers one request of a later start (see desktop::SingleInstance), one JSON object each way:
//   {"command":"hello"}                                   → {"ok":true,"tray":BOOL}
//   {"command":"show"}                                    → the tray brings its login window forward
//   {"command":"login","server":S,"user":U,"password":P}  → signs in here, where the drive runs
//   {"command":"logout","force":BOOL}                     → signs out here
//   {"command":"status"}                                  → lines, plus "connected" and "mounted" (BOOL)
//   {"command":"quit"}                                    → ends the instance after replying
//   {"command":"config"[,"key":K,"value":V]}             → the settings, one line each ("autostart",
//                                                           "lesezeichen", "pause": "an"|"aus"; "cache": the
//                                                           local copies' bound, "N", "N MB" or "N GB");
//                                                           with a key and value sets it first
// Replies are {"ok":true,"lines":[…]} or {"ok":false,"error":TEXT}. Never throws.
QCoro::Task<QJsonObject> serveInstanceRequest(AppModel& model, InstanceRole role, QJsonObject request);

// The cache bound a user typed ("2048", "2048 MB", "2 GB"), in MiB; nothing when it is no such number.
std::optional<qint64> parseCacheLimit(const QString& text);

// The reply's text lines (or its error) and whether it succeeded.
struct InstanceReply {
    bool ok = false;
    QStringList lines;
    QString error;
};
InstanceReply readInstanceReply(const QJsonObject& reply);

}  // namespace kestrune::instance
