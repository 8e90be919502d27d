#pragma once

#include <QString>
#include <QtGlobal>

// Any thread, not shared. The server's URL layout: every path the client asks the server for is made here,
// relative to the account's server address (which may carry a path of its own).
namespace kestrune::ServerPaths {

// Percent-encodes a share name or share-relative path for a URL path: empty pieces are dropped, letters,
// digits and -._~!$&'()*+,=:@ stay, everything else becomes %XX per UTF-8 byte, pieces are joined by "/".
QString encode(const QString& text);

// The unauthenticated probe.
QString info();
QString shares();
QString tunnels();
// A tunnel's icon, by the tunnel's name.
QString tunnelIcon(const QString& tunnel);
// The WebSocket relay to a tunnel's port.
QString tunnelRelay(const QString& tunnel, quint16 port);
// A file (GET, PUT, DELETE, MOVE) and a folder (POST creates it), by share and share-relative path.
QString file(const QString& share, const QString& path);
QString folder(const QString& share, const QString& path);
// A file or folder by its WebDAV address: a MOVE's request path and its Destination header alike.
QString webdav(const QString& share, const QString& path);

}  // namespace kestrune::ServerPaths
