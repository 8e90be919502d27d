#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace kestrune {

// Records of the server's JSON answers. All are "Any thread, not shared." values. Keys are spelled as the
// fields; unknown keys are ignored. The decoders are strict: a missing required key, a value of the wrong
// JSON type or a body that is not JSON throws Error(Decoding) and no partial result is returned.

// Any thread, not shared. Answer of the unauthenticated probe "/api/info".
struct ServerInfo {
    std::optional<QString> name;
    std::optional<QString> version;
    std::optional<QString> licensedTo;
    friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// Any thread, not shared. One entry of "/api/shares".
struct RemoteShare {
    QString name;
    std::optional<QString> description;
    std::optional<QString> driveLetter;
    bool readOnly = false;
    friend bool operator==(const RemoteShare&, const RemoteShare&) = default;
};

// Any thread, not shared. One child of a listed folder. `modified` is UTC; an unreadable date is the start
// of 1970.
struct RemoteEntry {
    QString name;
    QString type;  // "folder" for a folder, anything else is a file
    qint64 size = 0;
    QDateTime modified;
    bool isFolder() const { return type == QLatin1String("folder"); }
    friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

// Any thread, not shared. One entry of "/api/tunnels"; its identity is `name`, equality covers every field
// (an absent optional differs from every present value, an absent Boolean also from false).
struct TunnelTarget {
    QString name;
    QString host;
    std::optional<QString> address;
    QList<int> ports;
    std::optional<QString> description;
    std::optional<bool> windowsAuth;
    std::optional<QString> url;
    std::optional<QString> domain;
    std::optional<QString> login;
    std::optional<QString> shortcut;
    std::optional<bool> shortcutIcon;
    friend bool operator==(const TunnelTarget&, const TunnelTarget&) = default;
};

ServerInfo decodeServerInfo(const QByteArray& json);
QList<RemoteShare> decodeShares(const QByteArray& json);
// The `items` of a DirectoryListing object.
QList<RemoteEntry> decodeListing(const QByteArray& json);
QList<TunnelTarget> decodeTunnels(const QByteArray& json);

}  // namespace kestrune
