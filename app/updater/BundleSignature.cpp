/*
 * Accepts a folder when its contents match a signed list, and otherwise throws one and the same
 * error whatever the cause. The list's signature is verified over its raw bytes before they are
 * parsed, then the identifiers are compared, then the folder is walked. During the walk each match
 * is struck from the maps of expected files and links, so an unexpected entry fails at once and a
 * missing one shows up as a leftover at the end. Nothing is returned or changed on disk: returning
 * normally is the approval.
 */
#include "app/updater/BundleSignature.h"

#include "app/updater/Signature.h"
#include "app/updater/UpdateError.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <system_error>

namespace kestrune::updater {
namespace {

constexpr qint64 kMaxSignatureFile = 4 * 1024;
constexpr qint64 kMaxFileList = 16 * 1024 * 1024;

// Marked noreturn so that the checks below can rely on execution ending here.
[[noreturn]] void fail() {
    throw UpdateError::make(UpdateError::badCodeSignature);
}

// Asks for one byte more than allowed, so a file that grows after the size check is still caught:
// with a cap of 4096, getting 4097 bytes means it is too long.
QByteArray readCapped(const QString& path, qint64 cap) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > cap) {
        fail();
    }
    QByteArray data = file.read(cap + 1);
    if (data.size() > cap) {
        fail();
    }
    return data;
}

// A missing key is acceptable only when it is not required, and then gives an empty map. A key
// that is present must hold an object with string values alone, required or not.
QHash<QString, QString> stringMap(const QJsonObject& list, const char* key, bool required) {
    const QJsonValue value = list.value(QLatin1String(key));
    QHash<QString, QString> map;
    if (value.isUndefined() && !required) {
        return map;
    }
    if (!value.isObject()) {
        fail();
    }
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) {
            fail();
        }
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

}  // namespace

void verifyBundle(const QString& bundlePath, const CodeRequirement& requirement) {
    const QString signatureFolder = bundlePath + u'/' + QLatin1String(kSignatureFolder);
    // The signature folder itself must be a real folder, not a link to somewhere else.
    std::error_code ec;
    const std::filesystem::path folderPath(QFile::encodeName(signatureFolder).toStdString());
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folderPath, ec))) {
        fail();
    }
    const QString listPath = bundlePath + u'/' + QLatin1String(kFileListName);
    const QString signaturePath = bundlePath + u'/' + QLatin1String(kFileListSignatureName);
    // The same rule as for the folder: a link in place of either file is refused even if its
    // target is a regular file, and so is a missing one.
    for (const QString& path : {listPath, signaturePath}) {
        const auto status = std::filesystem::symlink_status(QFile::encodeName(path).toStdString(), ec);
        if (!std::filesystem::is_regular_file(status)) {
            fail();
        }
    }

    QByteArray signature;
    try {
        signature = readSignatureFile(readCapped(signaturePath, kMaxSignatureFile));
    } catch (const Error&) {
        fail();
    }
    // The list is read once, and the same bytes are both verified and parsed. Reading it again for
    // parsing would allow the content to differ from what was signed.
    const QByteArray list = readCapped(listPath, kMaxFileList);
    if (!verifySignature(requirement.publicKeyPem, list, signature)) {
        fail();
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(list, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail();
    }
    const QJsonObject object = document.object();
    const QJsonValue identifier = object.value(QLatin1String("identifier"));
    const QJsonValue team = object.value(QLatin1String("teamIdentifier"));
    // An empty required identifier is refused as well; otherwise a list with an empty identifier
    // would match a requirement that was never filled in.
    if (!identifier.isString() || identifier.toString() != requirement.identifier || !team.isString() ||
        team.toString() != requirement.teamIdentifier || requirement.identifier.isEmpty()) {
        fail();
    }
    // Both maps serve as checklists: the walk below erases what it finds, and both must be empty
    // afterwards.
    QHash<QString, QString> files = stringMap(object, "files", true);
    QHash<QString, QString> links = stringMap(object, "links", false);

    const std::filesystem::path root(QFile::encodeName(bundlePath).toStdString());
    // By default this iterator does not descend into linked folders, so the walk stays inside the
    // bundle. A failed step sets ec and ends the loop, which is why ec is tested again after it.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::filesystem::file_status status = it->symlink_status(ec);
        if (ec) {
            fail();
        }
        // Gives the form used in the list: for a bundle at /opt/app, the file
        // /opt/app/bin/kestrune becomes "bin/kestrune".
        const QString relative = QFile::decodeName(it->path().lexically_relative(root).string().c_str());
        // The list cannot contain its own hash, and its signature is made after it, so these two
        // are exempt.
        if (relative == QLatin1String(kFileListName) || relative == QLatin1String(kFileListSignatureName)) {
            continue;
        }
        // Folders need no listing; their contents are checked one by one. A link to a folder does
        // not end up here, since the status describes the link itself.
        if (std::filesystem::is_directory(status)) {
            continue;
        }
        if (std::filesystem::is_symlink(status)) {
            const auto listed = links.constFind(relative);
            const std::filesystem::path target = std::filesystem::read_symlink(it->path(), ec);
            // Compares the link's stored target as text, without resolving it: "libx.so.1" must be
            // listed as exactly that.
            if (listed == links.cend() || ec || QFile::decodeName(target.c_str()) != *listed) {
                fail();
            }
            links.erase(listed);
            continue;
        }
        if (!std::filesystem::is_regular_file(status)) {
            fail();
        }
        const auto listed = files.constFind(relative);
        if (listed == files.cend()) {
            fail();
        }
        QString digest;
        try {
            digest = sha256FileHex(QFile::decodeName(it->path().c_str()));
        } catch (const Error&) {
            fail();
        }
        // Only the listed hash is lower-cased, so upper-case hex digits in the list are accepted
        // too.
        if (digest != listed->toLower()) {
            fail();
        }
        files.erase(listed);
    }
    // A listing that stopped early, or listed entries that are not there.
    if (ec || !files.isEmpty() || !links.isEmpty()) {
        fail();
    }
}

}  // namespace kestrune::updater
