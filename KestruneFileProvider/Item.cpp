#include "KestruneFileProvider/Item.h"

#include <cmath>

namespace kestrune {
namespace {

// Whole seconds of a stored mtime for the content version. The store writes only whole, finite seconds;
// anything it did not write (not finite, beyond 64 bits) counts as 0 rather than as an undefined conversion.
qint64 versionSeconds(double mtime) {
    if (!std::isfinite(mtime) || mtime >= 9.2e18 || mtime <= -9.2e18) {
        return 0;
    }
    return qint64(mtime);
}

// The date of a stored mtime, when there is one to show: positive and within the range of a date.
std::optional<QDateTime> dateOf(double mtime) {
    if (!std::isfinite(mtime) || mtime <= 0 || mtime >= 9.2e15) {
        return std::nullopt;
    }
    return QDateTime::fromMSecsSinceEpoch(std::llround(mtime * 1000.0), Qt::UTC);
}

// The text after the final "." of a file name; "" when there is none.
QString pathExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot + 1);
}

}  // namespace

QString shareIdentifier(const QString& name) {
    return QStringLiteral("share:") + name;
}

QString childPath(const QString& parentPath, const QString& name) {
    return parentPath.isEmpty() ? name : parentPath + u'/' + name;
}

Item::Item(ItemRow row, bool readOnly) : row_(std::move(row)), readOnly_(readOnly) {}

Item::Kind Item::kind() const {
    if (row_.path.isEmpty()) {
        return Kind::Share;
    }
    return row_.isFolder ? Kind::Folder : Kind::File;
}

fp::ItemIdentifier Item::itemIdentifier() const {
    return row_.id;
}
fp::ItemIdentifier Item::parentItemIdentifier() const {
    return row_.parent;
}
QString Item::filename() const {
    return row_.name;
}

fp::ContentType Item::contentType() const {
    if (kind() != Kind::File) {
        return fp::ContentType::folder();
    }
    const fp::ContentType type = fp::ContentType::forFilenameExtension(pathExtension(row_.name));
    return type.isValid() ? type : fp::ContentType::data();
}

fp::Capabilities Item::capabilities() const {
    if (readOnly_) {
        return fp::kAllowsReading;
    }
    if (kind() == Kind::Share) {
        return fp::kAllowsReading | fp::kAllowsWriting;
    }
    return fp::kAllowsReading | fp::kAllowsWriting | fp::kAllowsReparenting | fp::kAllowsRenaming |
           fp::kAllowsDeleting;
}

fp::FileSystemFlags Item::fileSystemFlags() const {
    fp::FileSystemFlags flags = fp::kUserReadable;
    if (!readOnly_) {
        flags |= fp::kUserWritable;
    }
    if (kind() != Kind::File) {
        flags |= fp::kUserExecutable;
    }
    return flags;
}

std::optional<qint64> Item::documentSize() const {
    if (kind() != Kind::File) {
        return std::nullopt;
    }
    return row_.size;
}

std::optional<QDateTime> Item::contentModificationDate() const {
    return dateOf(row_.mtime);
}
std::optional<QDateTime> Item::creationDate() const {
    return dateOf(row_.mtime);
}

fp::ItemVersion Item::itemVersion() const {
    return fp::ItemVersion{
        QByteArray::number(versionSeconds(row_.mtime)) + '-' + QByteArray::number(row_.size),
        (row_.name + u'|' + row_.parent + u'|' +
         (readOnly_ ? QStringLiteral("true") : QStringLiteral("false")))
            .toUtf8(),
    };
}

}  // namespace kestrune
