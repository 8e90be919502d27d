/*
 * Finds the desktop folder, and turns a name, an address and an icon into a link entry on disk.
 * The name is checked before anything is opened; each value is escaped while the text is put
 * together, and the bytes go through a QSaveFile that replaces the target only on commit. No state
 * is kept between calls, so the folder is passed in each time.
 */
#include "platform/desktop/DesktopLinks.h"

#include "base/Error.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>

namespace kestrune::desktop {

std::optional<QString> desktopFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // Qt may name a location that does not exist, so the folder is looked up as well; isDir
    // follows a symlink to a directory.
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        return std::nullopt;
    }
    return folder;
}

bool isPlainFileName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return false;
    }
    for (const QChar c : name) {
        if (c == u'/' || c.category() == QChar::Other_Control) {
            return false;
        }
    }
    return true;
}

QString escapeDesktopValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    // The index matters for the space alone: " a b" becomes "\sa b", with the inner space kept as
    // it is.
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // Doubling keeps text apart from escapes: a backslash followed by an n in the input is not
        // read back as a line break.
        if (c == u'\\') {
            out += QLatin1String("\\\\");
        } else if (c == u'\n') {
            out += QLatin1String("\\n");
        } else if (c == u'\r') {
            out += QLatin1String("\\r");
        } else if (c == u'\t') {
            out += QLatin1String("\\t");
        } else if (c == u' ' && i == 0) {
            out += QLatin1String("\\s");
        } else if (c.category() == QChar::Other_Control) {
            // Other control characters have no escape in the format; they cannot be part of a value.
            continue;
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray linkEntryText(const QString& fileName, const QString& url, const QString& icon) {
    QString text = QStringLiteral("[Desktop Entry]\nType=Link\nName=") + escapeDesktopValue(fileName) +
                   QStringLiteral("\nURL=") + escapeDesktopValue(url) + u'\n';
    if (!icon.isEmpty()) {
        text += QStringLiteral("Icon=") + escapeDesktopValue(icon) + u'\n';
    }
    return text.toUtf8();
}

void writeLinkEntry(const QString& folder, const QString& fileName, const QString& url, const QString& icon) {
    if (!isPlainFileName(fileName)) {
        throw Error::fromErrno(EINVAL, fileName);
    }
    QSaveFile file(QDir(folder).filePath(fileName + QStringLiteral(".desktop")));
    if (!file.open(QIODevice::WriteOnly)) {
        throw Error::fromErrno(EACCES, file.errorString());
    }
    file.write(linkEntryText(fileName, url, icon));
    // The result of write needs no check of its own, as QSaveFile remembers a failed write and
    // then refuses the commit.
    if (!file.commit()) {
        throw Error::fromErrno(EIO, file.errorString());
    }
}

}  // namespace kestrune::desktop
