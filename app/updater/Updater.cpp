#include "app/updater/Updater.h"

#include "app/updater/BundleSignature.h"
#include "app/updater/Download.h"
#include "app/updater/Signature.h"
#include "app/updater/Unzip.h"
#include "app/updater/UpdateError.h"
#include "base/Error.h"
#include "platform/log/Log.h"
#include "platform/updater/BundleSwap.h"
#include "platform/updater/PackageInstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QUrl>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>
#include <QCoro/QCoroFuture>
#include <cerrno>
#include <filesystem>

namespace kestrune::updater {
namespace {

constexpr int kTimeoutMs = 20'000;

QNetworkRequest freshRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // No request of the client needs a redirect, and each address must pass the host rule: a 3xx answer is
    // taken as it is, like any other answer that is not 200.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Qt 6.4 may not report a body cut short on a connection opened ready for HTTP/2 when the host has both
    // an IPv4 and an IPv6 address; the download would wait for the time-out instead (see KestruneAPI).
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(kTimeoutMs);
    return request;
}

QUrl withSignatureSuffix(QUrl url) {
    url.setPath(url.path() + QStringLiteral(".sig"));
    return url;
}

// Runs blocking work (hashing, unpacking, checking a bundle) on a worker thread and rethrows what it threw.
QCoro::Task<void> offThread(std::function<void()> work) {
    std::exception_ptr error;
    QFuture<void> future = QtConcurrent::run([&work, &error] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
    });
    co_await future;
    if (error) {
        std::rethrow_exception(error);
    }
}

// A fresh folder private to the user: "Kestrune-Update-" + an upper-case UUID.
QString makePrivateFolder(const QString& parent) {
    const QString path = parent + QStringLiteral("/Kestrune-Update-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        throw Error::fromErrno(errno, path);
    }
    return path;
}

void removeTree(const QString& path) {
    std::error_code ec;
    std::filesystem::remove_all(QFile::encodeName(path).toStdString(), ec);
}

// Removes a folder when the scope ends, however it ends.
struct FolderGuard {
    QString path;
    ~FolderGuard() {
        if (!path.isEmpty()) {
            removeTree(path);
        }
    }
};

qint64 capFor(const UpdateSettings& settings, std::optional<qint64> announced) {
    if (announced && *announced >= 0) {
        return std::min(*announced, settings.maxDownloadBytes);
    }
    return settings.maxDownloadBytes;
}

// The first folder (not a link) whose name ends in ".app", by name.
std::optional<QString> findBundle(const QString& unpacked) {
    const QFileInfoList entries =
        QDir(unpacked).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.suffix() == QLatin1String("app") && !entry.isSymLink()) {
            return entry.filePath();
        }
    }
    return std::nullopt;
}

// A package's detached signature file: the signer's identity on the first line, then the signature file
// format (Base64 of a DER ECDSA P-256 signature). The signature covers the identity line, a line break, the
// package's SHA-256 in lower-case hexadecimal and a line break, so that neither can be exchanged alone.
bool packageSignatureValid(const QByteArray& file, const QString& digest, const UpdateSettings& settings) {
    const qsizetype lineEnd = file.indexOf('\n');
    if (lineEnd <= 0) {
        return false;
    }
    QByteArray identity = file.left(lineEnd);
    if (identity.endsWith('\r')) {
        identity.chop(1);
    }
    if (settings.installerIdentity.isEmpty() || QString::fromUtf8(identity) != settings.installerIdentity) {
        return false;
    }
    QByteArray der;
    try {
        der = readSignatureFile(file.mid(lineEnd + 1));
    } catch (const Error&) {
        return false;
    }
    const QByteArray signedText = identity + '\n' + digest.toLatin1() + '\n';
    return verifySignature(settings.packageKeyPem, signedText, der);
}

}  // namespace

Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)), session_(std::make_unique<QNetworkAccessManager>()) {
    session_->setCache(nullptr);
}

Updater::~Updater() = default;

bool Updater::isAllowedDownload(const QString& address) const {
    const QUrl url(address, QUrl::StrictMode);
    // The scheme as written: QUrl itself would also take "HTTPS".
    if (!url.isValid() || !address.startsWith(QLatin1String("https:")) ||
        url.scheme() != QLatin1String("https")) {
        return false;
    }
    const QString host = url.host().toLower();
    return !host.isEmpty() && host == options_.settings.hostName();
}

Updater::Location Updater::location() const {
    const QString executable =
        options_.executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : options_.executablePath;
    const QFileInfo exe(executable);
    const QDir bin = exe.absoluteDir();
    QDir bundle = bin;
    if (bin.dirName() == QLatin1String("bin") && bundle.cdUp() &&
        bundle.dirName().endsWith(QLatin1String(".app"))) {
        QDir holder = bundle;
        holder.cdUp();
        return Location{bundle.absolutePath(), holder.absolutePath()};
    }
    return Location{std::nullopt, bin.absolutePath()};
}

QCoro::Task<std::optional<UpdateManifest>> Updater::fetchManifest() {
    const UpdateSettings& settings = options_.settings;
    QNetworkRequest request = freshRequest(settings.manifestUrl());
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Kestrune-macOS/") + currentVersion());
    const qint64 manifestCap = settings.maxManifestBytes;
    const Document manifest = co_await fetchDocument(*session_, request, manifestCap);
    if (!manifest.status || *manifest.status != 200) {
        co_return std::nullopt;
    }
    // Too large to be ours: it cannot be checked, so it is treated as unsigned.
    if (manifest.tooLarge) {
        throw UpdateError::make(UpdateError::badSignature);
    }

    const QNetworkRequest signatureRequest = freshRequest(withSignatureSuffix(settings.manifestUrl()));
    const qint64 signatureCap = settings.maxSignatureBytes;
    const Document signature = co_await fetchDocument(*session_, signatureRequest, signatureCap);
    if (!signature.status || *signature.status != 200 || signature.tooLarge) {
        throw UpdateError::make(UpdateError::badSignature);
    }
    const QByteArray der = readSignatureFile(signature.body);
    if (!verifySignature(settings.updateKeyPem, manifest.body, der)) {
        throw UpdateError::make(UpdateError::badSignature);
    }
    UpdateManifest decoded = decodeManifest(manifest.body);
    if (decoded.component != settings.channel) {
        co_return std::nullopt;
    }
    // Without a validity every manifest ever signed could be served again forever, so none is taken.
    if (!decoded.expires || *decoded.expires <= options_.clock->nowDateTime()) {
        throw UpdateError::make(UpdateError::expired);
    }
    co_return decoded;
}

void Updater::requireNewer(const UpdateManifest& manifest) const {
    const QString running = currentVersion();
    if (compareDebianVersions(manifest.version, running) <= 0) {
        throw UpdateError::notNewerThan(manifest.version, running);
    }
}

QCoro::Task<void> Updater::installUpdate(UpdateManifest manifest) {
    requireNewer(manifest);
    if (!isAllowedDownload(manifest.url)) {
        throw UpdateError::make(UpdateError::badHost);
    }
    const Location where = location();
    if (where.bundle && platform::isWritable(where.folder) && platform::isWritable(*where.bundle)) {
        const QString bundle = *where.bundle;
        const QString folder = where.folder;
        co_await installInPlace(manifest, bundle, folder);
        co_return;
    }
    if (manifest.pkgUrl) {
        co_await installPackage(manifest);
        co_return;
    }
    throw UpdateError::make(UpdateError::notWritable, where.folder);
}

QCoro::Task<void> Updater::installInPlace(const UpdateManifest& manifest, const QString& bundle,
                                          const QString& folder) {
    const UpdateSettings& settings = options_.settings;
    // Unpacked beside the installed application, so that the final swap is one rename on one file system.
    FolderGuard work{makePrivateFolder(folder)};
    const QString archive = work.path + QStringLiteral("/update.zip");
    const QNetworkRequest request = freshRequest(QUrl(manifest.url));
    const qint64 cap = capFor(settings, manifest.size);
    const Received received = co_await downloadFile(*session_, request, archive, cap);
    if (received.tooLarge) {
        throw UpdateError::make(UpdateError::hashMismatch);
    }

    QString digest;
    std::function<void()> hashing = [&digest, &archive] { digest = sha256FileHex(archive); };
    co_await offThread(hashing);
    if (digest != manifest.sha256.toLower()) {
        throw UpdateError::make(UpdateError::hashMismatch);
    }

    const QString unpacked = work.path + QStringLiteral("/unpacked");
    if (::mkdir(QFile::encodeName(unpacked).constData(), 0700) != 0) {
        throw Error::fromErrno(errno, unpacked);
    }
    std::function<void()> unpacking = [&archive, &unpacked] { unzip(archive, unpacked); };
    co_await offThread(unpacking);
    const std::optional<QString> newBundle = findBundle(unpacked);
    if (!newBundle) {
        throw UpdateError::make(UpdateError::unzip);
    }

    const CodeRequirement requirement{settings.codeSigningKeyPem, settings.bundleIdentifier,
                                      settings.teamIdentifier};
    std::function<void()> checking = [&newBundle, &requirement] { verifyBundle(*newBundle, requirement); };
    co_await offThread(checking);

    // The new executable must be there before the old application is given up.
    const QString relaunchTarget = bundle + QStringLiteral("/bin/kestrune");
    platform::swapFolders(*newBundle, bundle);
    log::info("Update auf %s installiert – Neustart", qUtf8Printable(manifest.version));
    if (options_.relaunch) {
        if (!QProcess::startDetached(
                QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("sleep 1; exec \"$0\""), relaunchTarget})) {
            throw Error(ErrorDomain::kProcess, ProcessCode::kFailed,
                        QStringLiteral("Neustart konnte nicht gestartet werden: /bin/sh"));
        }
    }
    if (options_.terminate) {
        options_.terminate();
    } else {
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    }
}

QCoro::Task<void> Updater::installPackage(UpdateManifest manifest) {
    const UpdateSettings& settings = options_.settings;
    requireNewer(manifest);
    if (!manifest.pkgUrl || !manifest.pkgSha256 || !isAllowedDownload(*manifest.pkgUrl)) {
        throw UpdateError::make(UpdateError::badHost);
    }
    const QString temporary =
        options_.temporaryFolder.isEmpty() ? QDir::tempPath() : options_.temporaryFolder;
    // A private folder of its own: in a shared temporary folder another user could have put a file or a link
    // under the package's name. It stays, because the installer reads the package after this returns.
    const QString folder = makePrivateFolder(temporary);
    FolderGuard cleanup{folder};
    const QString download = folder + QStringLiteral("/download.part");
    const QNetworkRequest request = freshRequest(QUrl(*manifest.pkgUrl));
    const qint64 cap = settings.maxDownloadBytes;
    const Received received = co_await downloadFile(*session_, request, download, cap);
    if (received.tooLarge) {
        throw UpdateError::make(UpdateError::hashMismatch);
    }
    QString digest;
    std::function<void()> hashing = [&digest, &download] { digest = sha256FileHex(download); };
    co_await offThread(hashing);
    if (digest != manifest.pkgSha256->toLower()) {
        throw UpdateError::make(UpdateError::hashMismatch);
    }

    const QNetworkRequest signatureRequest = freshRequest(withSignatureSuffix(QUrl(*manifest.pkgUrl)));
    const qint64 signatureCap = settings.maxSignatureBytes;
    const Document signature = co_await fetchDocument(*session_, signatureRequest, signatureCap);
    if (!signature.status || *signature.status != 200 || signature.tooLarge ||
        !packageSignatureValid(signature.body, digest, settings)) {
        throw UpdateError::make(UpdateError::badCodeSignature);
    }

    const QString name = isSafeVersionText(manifest.version)
                             ? QStringLiteral("Kestrune-") + manifest.version + QStringLiteral(".deb")
                             : QStringLiteral("Kestrune-Update.deb");
    const QString package = folder + u'/' + name;
    QFile::remove(package);
    if (::rename(QFile::encodeName(download).constData(), QFile::encodeName(package).constData()) != 0) {
        throw Error::fromErrno(errno, package);
    }
    log::info("Update %s: Installer geöffnet (App nicht beschreibbar)", qUtf8Printable(manifest.version));
    platform::PackageInstaller& installer =
        options_.packages ? *options_.packages : platform::PackageInstaller::system();
    installer.open(package);
    cleanup.path.clear();
}

}  // namespace kestrune::updater
