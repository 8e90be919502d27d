#pragma once

#include "platform/fileprovider/protocol/DriveSettings.h"
#include "platform/fileprovider/protocol/SyncReport.h"

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>

// The wire format of a domain's control socket (see DomainControlServer) and the application's client.
namespace kestrune::fp {

enum class DomainControlOp { SignalWorkingSet, SignalErrorResolved, Status, Stop, Watch, Configure };

// A request line may not be longer than this (without its newline); longer input is refused.
inline constexpr qsizetype kMaxDomainControlLine = 4096;
// A reply line may be much longer: a status lists every unsent edit of the drive (a copied-in folder makes
// thousands), and a long one arrives in pieces.
inline constexpr qsizetype kMaxDomainControlReply = 64 * 1024 * 1024;

// Parses one request line (without its newline). Absent for anything but a JSON object whose "op" is one
// of the operations; other keys are ignored.
std::optional<DomainControlOp> parseDomainControlRequest(const QByteArray& line);
// The request line for `op`; `fields` are added to its object (a configure request's "settings").
QByteArray domainControlRequest(DomainControlOp op, const QJsonObject& fields = {});
// The settings a configure request carries as "settings" (DriveSettings::toJson); nothing when they are
// absent or not settings.
std::optional<DriveSettings> parseDomainControlSettings(const QByteArray& line);
QJsonObject domainControlSettingsFields(const DriveSettings& settings);

// Reply lines, each ending in a newline.
QByteArray domainControlOkReply();
QByteArray domainControlErrorReply(const QString& message);
// `sync`: the drive's unsent edits, sent as "sync" (SyncReport::toJson) unless it is empty.
QByteArray domainControlStatusReply(bool mounted, const QString& mountPath, const SyncReport& sync = {});

// Sends one request to the control socket at socketPath and returns the reply object (its "ok" is true).
// Throws Error of ErrorDomain::kProcess: ProcessCode::kDomainUnreachable, kDomainTimedOut or kDomainRefused.
QCoro::Task<QJsonObject> sendDomainControlRequest(QString socketPath, DomainControlOp op,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                  QJsonObject fields = {});

}  // namespace kestrune::fp
