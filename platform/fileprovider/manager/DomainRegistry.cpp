/*
 * Reads and writes the JSON list of registered domains. `load` accepts the list as a whole or
 * throws: one bad entry rejects all of it, so callers never work on a shortened list and save that
 * back. `save` replaces the whole file through QSaveFile, which makes a change a load, an edit of
 * the list and a save. Nothing here locks the file, so callers must keep two such sequences from
 * overlapping.
 */
#include "DomainRegistry.h"

#include "base/Error.h"
#include "platform/files/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>

#include <cerrno>

namespace kestrune::fp {
namespace {

Error malformed(const QString& path, const QString& why) {
    return Error(ErrorDomain::kDecoding, DecodingCode::kCorrupted,
                 QStringLiteral("Domain-Verzeichnis %1 ist beschädigt: %2").arg(path, why));
}

// QFileDevice describes its failure as text, so the code is a general EIO and the text carries the
// cause.
Error fileError(const QString& path, const QFileDevice& file) {
    return Error(ErrorDomain::kPosix, EIO, path + QStringLiteral(": ") + file.errorString());
}

}  // namespace

bool isValidDomainIdentifier(const QString& identifier) {
    // Refusing a leading dot also rules out "." and "..", which as path components would name
    // another folder.
    if (identifier.isEmpty() || identifier.size() > 128 || identifier.startsWith(u'.')) {
        return false;
    }
    // Only ASCII passes: "ä" is refused although it is a letter, and so is "/", which keeps an
    // identifier to a single path component.
    for (const QChar c : identifier) {
        const char16_t u = c.unicode();
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                           u == '.' || u == '_' || u == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

DomainRegistry::DomainRegistry(QString path) : path_(std::move(path)) {}

QList<RegisteredDomain> DomainRegistry::load() const {
    QFile file(path_);
    if (!file.exists()) {
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw fileError(path_, file);
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw malformed(path_, parseError.errorString());
    }
    // A root that is not an object, or one without "domains", yields a value that is no array, so
    // both end in the same error below.
    const QJsonValue list =
        document.isObject() ? document.object().value(QLatin1String("domains")) : QJsonValue();
    if (!list.isArray()) {
        throw malformed(path_, QStringLiteral("keine Liste \"domains\""));
    }

    QList<RegisteredDomain> domains;
    QSet<QString> seen;
    for (const QJsonValue& value : list.toArray()) {
        // For an entry that is not an object this gives an empty one, whose missing fields then
        // fail the string check.
        const QJsonObject object = value.toObject();
        const QJsonValue identifier = object.value(QLatin1String("identifier"));
        const QJsonValue displayName = object.value(QLatin1String("displayName"));
        const QJsonValue mount = object.value(QLatin1String("mount"));
        if (!identifier.isString() || !displayName.isString() || !mount.isString()) {
            throw malformed(path_, QStringLiteral("unvollständiger Eintrag"));
        }
        // A repeated identifier is an error, not an override: it keys the manager's states and
        // names the domain's socket and folders.
        if (!isValidDomainIdentifier(identifier.toString()) || seen.contains(identifier.toString())) {
            throw malformed(path_, QStringLiteral("ungültige Kennung „%1“").arg(identifier.toString()));
        }
        if (!QDir::isAbsolutePath(mount.toString())) {
            throw malformed(path_,
                            QStringLiteral("Ordner „%1“ ist kein absoluter Pfad").arg(mount.toString()));
        }
        seen.insert(identifier.toString());
        domains.append({Domain{identifier.toString(), displayName.toString()}, mount.toString()});
    }
    return domains;
}

// Entries are written without a check, so the caller must pass identifiers and absolute mount
// paths that `load` will accept.
void DomainRegistry::save(const QList<RegisteredDomain>& domains) const {
    QJsonArray list;
    for (const RegisteredDomain& entry : domains) {
        list.append(QJsonObject{{QStringLiteral("identifier"), entry.domain.identifier},
                                {QStringLiteral("displayName"), entry.domain.displayName},
                                {QStringLiteral("mount"), entry.mountPath}});
    }
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("domains"), list}}).toJson();

    // QSaveFile puts its temporary file next to the target, so the folder has to exist before the
    // open.
    platform::makePrivateFolder(QFileInfo(path_).absolutePath());
    QSaveFile file(path_);
    // The order matters: permissions are narrowed to the owner before any content is written. A
    // short write counts as a failure.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size()) {
        // Built before cancelWriting, so that the message describes the step that failed.
        const Error error = fileError(path_, file);
        file.cancelWriting();
        throw error;
    }
    // The rename happens here; until then the old file is untouched, and a failed commit leaves it
    // in place.
    if (!file.commit()) {
        throw fileError(path_, file);
    }
}

}  // namespace kestrune::fp
