/*
 * Builds the server-relative paths that requests append to the account's server address; names
 * pass through `encode`, so a `?` or `#` in one cannot end the path early.
 */
#include "access/ServerPaths.h"

#include <QByteArray>
#include <QStringList>

namespace kestrune::ServerPaths {

// Splits at "/" before encoding so that separators survive, and drops empty pieces: "/a b//c/"
// becomes "a%20b/c". Pass unencoded text, since "%" itself turns into "%25".
QString encode(const QString& text) {
    static const QByteArray marks = QByteArrayLiteral("!$&'()*+,=:@");
    QStringList pieces;
    for (const QString& piece : text.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // Unreserved characters (letters, digits, -._~) are never encoded; the marks are kept as well.
        pieces.append(QString::fromLatin1(piece.toUtf8().toPercentEncoding(marks)));
    }
    return pieces.join(QLatin1Char('/'));
}

QString info() {
    return QStringLiteral("/api/info");
}

QString shares() {
    return QStringLiteral("/api/shares");
}

QString tunnels() {
    return QStringLiteral("/api/tunnels");
}

QString tunnelIcon(const QString& tunnel) {
    return QStringLiteral("/api/tunnels/") + encode(tunnel) + QStringLiteral("/icon");
}

QString tunnelRelay(const QString& tunnel, quint16 port) {
    return QStringLiteral("/api/tunnel/") + encode(tunnel) + QLatin1Char('/') + QString::number(port);
}

// An empty `path` leaves the trailing slash: share "docs" gives "/api/files/docs/".
QString file(const QString& share, const QString& path) {
    return QStringLiteral("/api/files/") + encode(share) + QLatin1Char('/') + encode(path);
}

QString folder(const QString& share, const QString& path) {
    return QStringLiteral("/api/folders/") + encode(share) + QLatin1Char('/') + encode(path);
}

// `KestruneAPI::move` uses this for both the request path and the "Destination" header, so both
// ends are encoded alike.
QString webdav(const QString& share, const QString& path) {
    return QStringLiteral("/webdav/") + encode(share) + QLatin1Char('/') + encode(path);
}

}  // namespace kestrune::ServerPaths
