// kestrune-fileprovider --domain ID --display-name NAME --mount PATH [--cache-limit-mb N] [--uploads-paused]
//
// One domain's drive: the extension plus the FUSE file system that presents it at PATH. Runs in the
// foreground; SIGTERM, SIGINT or a stop request on the control socket unmount and end it with status 0.
#include "KestruneFileProvider/FileProviderExtension.h"
#include "access/AccountCache.h"
#include "access/KestruneAPI.h"
#include "base/EventDispatcher.h"
#include "platform/fileprovider/host/FileProviderHost.h"
#include "platform/fileprovider/protocol/DomainControlServer.h"
#include "platform/fileprovider/protocol/DomainPaths.h"
#include "platform/fileprovider/protocol/DriveSettings.h"
#include "platform/fileprovider/protocol/UnsentEditsJournal.h"
#include "platform/files/PrivateFiles.h"
#include "platform/log/Log.h"
#include "platform/mounts/MountTable.h"
#include "platform/tls/ExtraCa.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>

#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

using namespace kestrune;

namespace {

struct Arguments {
    QString domain;
    QString displayName;
    QString mountPath;
    qint64 cacheLimitBytes = fp::DriveSettings::kDefaultCacheLimitMb << 20;
    bool uploadsPaused = false;
};

std::optional<Arguments> parseArguments(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Kestrune-Laufwerk einer Domain"));
    parser.addHelpOption();
    const QCommandLineOption domain(QStringLiteral("domain"), QStringLiteral("Kennung der Domain"),
                                    QStringLiteral("ID"));
    const QCommandLineOption displayName(QStringLiteral("display-name"), QStringLiteral("Anzeigename"),
                                         QStringLiteral("NAME"));
    const QCommandLineOption mount(QStringLiteral("mount"),
                                   QStringLiteral("Ordner, in dem das Laufwerk erscheint"),
                                   QStringLiteral("PATH"));
    const QCommandLineOption cacheLimit(QStringLiteral("cache-limit-mb"),
                                        QStringLiteral("Obergrenze der lokalen Kopien in MB"),
                                        QStringLiteral("N"));
    const QCommandLineOption paused(QStringLiteral("uploads-paused"),
                                    QStringLiteral("Änderungen aufbewahren, aber nicht hochladen"));
    parser.addOptions({domain, displayName, mount, cacheLimit, paused});
    parser.process(app);
    if (!parser.isSet(domain) || !parser.isSet(mount) || parser.value(domain).isEmpty() ||
        parser.value(domain).contains(u'/')) {
        std::fputs("kestrune-fileprovider: --domain ID und --mount PATH sind nötig\n", stderr);
        return std::nullopt;
    }
    Arguments arguments;
    arguments.domain = parser.value(domain);
    arguments.displayName = parser.isSet(displayName) ? parser.value(displayName) : arguments.domain;
    arguments.mountPath = QDir::cleanPath(QDir::current().absoluteFilePath(parser.value(mount)));
    arguments.uploadsPaused = parser.isSet(paused);
    if (parser.isSet(cacheLimit)) {
        bool ok = false;
        const qint64 megabytes = parser.value(cacheLimit).toLongLong(&ok);
        if (!ok || megabytes <= 0) {
            std::fputs("kestrune-fileprovider: --cache-limit-mb braucht eine positive Zahl\n", stderr);
            return std::nullopt;
        }
        arguments.cacheLimitBytes = megabytes << 20;
    }
    return arguments;
}

// The copies kept beside someone else's newer version carry the account's user name.
QCoro::Task<void> learnUserName(fp::host::FileProviderHost* host) {
    try {
        const std::optional<Account> account = co_await AccountCache::instance().load();
        if (account) {
            host->setUserName(account->username);
        }
    } catch (const Error& error) {
        log::error("Konto: %s", qUtf8Printable(error.description()));  // the login name stands in
    }
}

// Mounts once the loop runs: a mount left by a crashed predecessor is cleared first.
QCoro::Task<void> start(fp::host::FileProviderHost& host, fp::DomainControlServer* control,
                        QString mountPath) {
    try {
        if (platform::findMount(mountPath)) {
            co_await platform::unmountFuse(mountPath, std::chrono::seconds(10));
        }
        if (!QDir().mkpath(mountPath)) {
            throw Error::fromErrno(EACCES, mountPath);
        }
        host.mount(mountPath);
        launch(learnUserName(&host));
        if (control) {
            control->setMountState(true, mountPath);
        }
        // No change pass now: nothing is cached yet, and the first listing of every folder is fresh.
        log::info("Laufwerk eingehängt: %s", qUtf8Printable(mountPath));
    } catch (...) {
        const Error error = currentExceptionAsError(std::current_exception());
        log::error("Einhängen: %s", qUtf8Printable(error.description()));
        QCoreApplication::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Termination signals arrive through a descriptor on the loop; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    kestrune::useQtEventDispatcher();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrune-fileprovider"));
    const auto arguments = parseArguments(app);
    if (!arguments) {
        return 2;
    }
    tls::installExtraCaFromEnvironment();
    KestruneAPI::prepareDirectTransfers();

    // Everything this process writes (metadata, local copies, temporary files) is the user's alone; it
    // starts no programs that would inherit the mask.
    ::umask(077);
    try {
        platform::makePrivateFolder(fp::domainDataDirectory(arguments->domain));
        platform::makePrivateFolder(fp::domainCacheDirectory(arguments->domain));
    } catch (const Error& error) {
        log::error("Datenordner: %s", qUtf8Printable(error.description()));
        std::fprintf(stderr, "kestrune-fileprovider: Datenordner: %s\n", qUtf8Printable(error.description()));
        return 1;
    }

    const fp::Domain domain{arguments->domain, arguments->displayName};
    FileProviderExtension extension(domain);

    fp::host::FileProviderHost::Options options;
    options.displayName = domain.displayName;
    // Working copies live beside the journal in the data folder, which nothing empties behind our back; the
    // cache folder's copies of earlier versions are of no use any more.
    options.dataDirectory = fp::driveDataDirectory(domain.identifier);
    QDir(fp::domainCacheDirectory(domain.identifier) + QStringLiteral("/contents")).removeRecursively();
    options.cacheLimitBytes = arguments->cacheLimitBytes;
    options.uploadsPaused = arguments->uploadsPaused;
    std::unique_ptr<fp::host::FileProviderHost> hostOwner;
    try {
        hostOwner = std::make_unique<fp::host::FileProviderHost>(extension, options);
    } catch (const Error& error) {
        // Without its journal the drive could lose edits: it does not start.
        log::error("Laufwerk: %s", qUtf8Printable(error.description()));
        std::fprintf(stderr, "kestrune-fileprovider: %s\n", qUtf8Printable(error.description()));
        return 1;
    }
    fp::host::FileProviderHost& host = *hostOwner;

    bool stopping = false;
    auto stop = [&](int status) {
        if (stopping) {
            return;
        }
        stopping = true;
        host.unmount();
        QCoreApplication::exit(status);
    };

    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        // The stop signals are blocked: without their descriptor nothing could end this process cleanly.
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        log::error("Signale: %s", qUtf8Printable(reason));
        std::fprintf(stderr, "kestrune-fileprovider: Signale: %s\n", qUtf8Printable(reason));
        return 1;
    }
    QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        signalfd_siginfo info;
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
        }
        stop(0);
    });
    QObject::connect(&host, &fp::host::FileProviderHost::unmountedExternally, [&] { stop(0); });

    std::unique_ptr<fp::DomainControlServer> control;
    try {
        control = std::make_unique<fp::DomainControlServer>(fp::domainSocketPath(domain.identifier));
        control->listen();
        QObject::connect(control.get(), &fp::DomainControlServer::workingSetSignalled, &host,
                         &fp::host::FileProviderHost::signalWorkingSet);
        // The application says so after a sign-in. The password it saved replaced the old one in place, which
        // the Secret Service does not announce: the kept account is let go first.
        QObject::connect(control.get(), &fp::DomainControlServer::errorResolved, &host, [&host] {
            AccountCache::instance().forget();
            host.errorResolved();
            launch(learnUserName(&host));
        });
        QObject::connect(control.get(), &fp::DomainControlServer::stopRequested, [&] { stop(0); });
        QObject::connect(control.get(), &fp::DomainControlServer::configured, &host,
                         &fp::host::FileProviderHost::applySettings);
        control->setSyncSource([&host] {
            fp::SyncReport report = host.workingCopies().report();
            report.offline = host.offlineReport();
            report.conflicts = host.conflicts().report();
            return report;
        });
        // The application's tray follows uploads by watching: it hears of a change at once.
        QObject::connect(&host.workingCopies(), &fp::host::WorkingCopies::changed, control.get(),
                         &fp::DomainControlServer::syncChanged);
    } catch (const Error& error) {
        // Without the socket the drive still works; only the application's signals do not arrive.
        log::error("Steuerkanal: %s", qUtf8Printable(error.description()));
        control.reset();
    }

    QTimer::singleShot(0, [&] { start(host, control.get(), arguments->mountPath); });
    const int status = app.exec();
    host.unmount();
    if (control) {
        control->setMountState(false, arguments->mountPath);
    }
    ::close(signalFd);
    return status;
}
