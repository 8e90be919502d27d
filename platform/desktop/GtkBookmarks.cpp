/*
 * Edits the bookmarks file by reading all its lines, changing the list in memory and writing the
 * whole list back. A line is matched by its URI alone, in the encoded form that uriOf gives, so
 * labels play no part in finding a folder. When the list would stay the same, nothing is written.
 */
#include "platform/desktop/GtkBookmarks.h"

#include "base/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>

namespace kestrune::desktop {
namespace {

QByteArray uriOf(const QString& folder) {
    return QUrl::fromLocalFile(QDir::cleanPath(folder)).toEncoded();
}

QByteArray uriOfLine(const QByteArray& line) {
    const qsizetype space = line.indexOf(' ');
    return space < 0 ? line : line.left(space);
}

// The lines of the file without their breaks; an absent file has none.
QList<QByteArray> readLines(const QString& file) {
    QFile f(file);
    if (!f.exists()) {
        return {};
    }
    if (!f.open(QIODevice::ReadOnly)) {
        throw Error::fromErrno(EACCES, f.errorString());
    }
    // "a\nb\n" splits into "a", "b" and an empty rest. The rest is dropped, or each rewrite would
    // add a blank line at the end.
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

void writeLines(const QString& file, const QList<QByteArray>& lines) {
    // QSaveFile creates no folders, so a first bookmark may need the parent made.
    if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
        throw Error::fromErrno(EACCES, file);
    }
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        throw Error::fromErrno(EACCES, out.errorString());
    }
    for (const QByteArray& line : lines) {
        out.write(line + '\n');
    }
    if (!out.commit()) {
        throw Error::fromErrno(EIO, out.errorString());
    }
}

}  // namespace

QString bookmarksFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/gtk-3.0/bookmarks");
}

void addBookmark(const QString& folder, const QString& label, const QString& file) {
    const QString path = file.isEmpty() ? bookmarksFile() : file;
    QList<QByteArray> lines = readLines(path);
    const QByteArray uri = uriOf(folder);
    for (const QByteArray& line : lines) {
        // An existing line wins and keeps its label, even when the new label differs.
        if (uriOfLine(line) == uri) {
            return;
        }
    }
    // The label ends at the line break: one without breaks cannot add a line.
    QString plain = label;
    plain.replace(u'\n', u' ').replace(u'\r', u' ');
    lines << (plain.isEmpty() ? uri : uri + ' ' + plain.toUtf8());
    writeLines(path, lines);
}

void removeBookmark(const QString& folder, const QString& file) {
    const QString path = file.isEmpty() ? bookmarksFile() : file;
    QList<QByteArray> lines = readLines(path);
    const QByteArray uri = uriOf(folder);
    const qsizetype before = lines.size();
    lines.removeIf([&](const QByteArray& line) { return uriOfLine(line) == uri; });
    // Without this check, removing from an absent file would create an empty one.
    if (lines.size() != before) {
        writeLines(path, lines);
    }
}

}  // namespace kestrune::desktop
