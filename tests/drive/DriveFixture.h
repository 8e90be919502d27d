#pragma once

// Runs the real kestrune-fileprovider (extension + FUSE host) as a child process on a temporary mount folder,
// against the reference server and the test session's secret store. The test uses the mount only with plain
// POSIX calls from its own thread; the host runs in its own process.
#include "access/Account.h"
#include "platform/fileprovider/protocol/DomainControlProtocol.h"
#include "platform/fileprovider/protocol/DomainPaths.h"
#include "platform/mounts/MountTable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <QCoro/QCoroTask>
#include <cerrno>
#include <chrono>

#include <functional>
#include <memory>
#include <string>

namespace kestrune::test {

// Whether something is mounted exactly at `path`, from the mount table (never touches the mount itself).
inline bool isMounted(const QString& path) {
    return platform::findMount(path).has_value();
}

// Polls `done` (keeping the test's event loop alive) until it holds or `timeoutMs` passes.
inline bool eventually(const std::function<bool()>& done, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// The outcome of a POSIX call: 0 or the errno it failed with.
struct Posix {
    int error = 0;
    std::string data;
};

inline Posix readAll(const QString& path) {
    Posix result;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            result.error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        result.data.append(buffer, size_t(n));
    }
    ::close(fd);
    return result;
}

// Writes `data` (replacing the file, creating it when missing); the errno of open, write or close.
// The names in a folder, sorted, without "." and ".."; `error` gets errno (0 when it could be read).
inline QStringList listFolder(const QString& path, int* error = nullptr) {
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir) {
        if (error) {
            *error = errno;
        }
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String("..")) {
            names.append(name);
        }
    }
    ::closedir(dir);
    names.sort();
    if (error) {
        *error = 0;
    }
    return names;
}

inline int writeAll(const QString& path, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd < 0) {
        return errno;
    }
    if (!data.empty() && ::write(fd, data.data(), data.size()) != ssize_t(data.size())) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

inline int errnoOf(int result) {
    return result == 0 ? 0 : errno;
}

class DriveTest : public ::testing::Test {
protected:
    static constexpr auto kShare = "Projekte";
    static constexpr auto kReadOnlyShare = "Archiv";

    void SetUp() override {
        server_.start();
        const Account account{server_.url(), QString::fromLatin1(TestServer::kUser),
                              QString::fromLatin1(TestServer::kPassword), std::nullopt};
        QCoro::waitFor(Account::save(account));
        if (domain_.isEmpty()) {
            domain_ = QStringLiteral("kestrune-%1")
                          .arg(QRandomGenerator::global()->generate64() & 0xffffffffffffULL, 12, 16,
                               QLatin1Char('0'));
        }
        mount_ = work_.path() + QStringLiteral("/Laufwerk");
        startHost();
    }

    void TearDown() override { stopHost(); }

    void startHost() {
        host_ = std::make_unique<ChildProcess>();
        ASSERT_NO_THROW(
            host_->start(QStringLiteral(KESTRUNE_BINARY_DIR "/bin/kestrune-fileprovider"),
                         QStringList{QStringLiteral("--domain"), domain_, QStringLiteral("--display-name"),
                                     QStringLiteral("Halvorn IT"), QStringLiteral("--mount"), mount_} +
                             hostArguments_,
                         {}));
        ASSERT_TRUE(eventually([&] { return isMounted(mount_) || !host_->isRunning(); }));
        ASSERT_TRUE(isMounted(mount_)) << "kestrune-fileprovider did not mount";
    }

    // SIGTERM: the host unmounts and ends with status 0; nothing stays mounted.
    void stopHost() {
        if (!host_) {
            return;
        }
        if (host_->isRunning()) {
            host_->terminate();
            EXPECT_TRUE(host_->waitForFinished(std::chrono::seconds(30)));
            EXPECT_TRUE(host_->exitedNormally());
            EXPECT_EQ(host_->exitCode(), 0);
        }
        EXPECT_FALSE(isMounted(mount_)) << "still mounted after the host ended";
        if (isMounted(mount_)) {
            ChildProcess::execute(QStringLiteral("fusermount3"),
                                  {QStringLiteral("-u"), QStringLiteral("-z"), mount_});
        }
        host_.reset();
    }

    // kill -9: the drive gets no chance to clean up; the dead mount is cleared for the next start.
    void killHost() {
        if (!host_) {
            return;
        }
        ::kill(host_->pid(), SIGKILL);
        // A thread of the drive waiting in the kernel on its own mount (a directory lock held by a caller of
        // this test) keeps it from ending until the connection is aborted, as the manager does.
        if (!host_->waitForFinished(std::chrono::seconds(3)) && platform::abortFuseConnection(mount_)) {
            host_->waitForFinished(std::chrono::seconds(10));
        }
        EXPECT_FALSE(host_->isRunning()) << "the killed drive did not end";
        host_.reset();
        // Until the dead mount is gone: the next start must not take it for its own.
        for (int attempt = 0; attempt < 5 && isMounted(mount_); ++attempt) {
            ChildProcess::execute(QStringLiteral("fusermount3"),
                                  {QStringLiteral("-u"), QStringLiteral("-z"), mount_});
        }
        EXPECT_FALSE(isMounted(mount_)) << "the killed drive's mount stayed";
    }

    // Whether the server's copy of the file reaches exactly `bytes` within `timeoutMs` (uploads run after
    // close, in the background).
    bool serverReaches(const QString& share, const QString& path, const QByteArray& bytes,
                       int timeoutMs = 20000) {
        return eventually([&] { return serverFile(share, path) == bytes; }, timeoutMs);
    }

    void signalChangePass() {
        QCoro::waitFor(fp::sendDomainControlRequest(fp::domainSocketPath(domain_),
                                                    fp::DomainControlOp::SignalWorkingSet));
    }

    QString drive(const QString& relative) const { return mount_ + u'/' + relative; }
    QString onServer(const QString& share, const QString& relative) const {
        return server_.sharePath(share) + u'/' + relative;
    }

    // A file on the server's disk with the given bytes and modification time (seconds).
    void writeServerFile(const QString& share, const QString& path, const QByteArray& bytes,
                         qint64 mtime = 0) {
        const QString full = onServer(share, path);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        if (mtime > 0) {
            const timeval times[2] = {{mtime, 0}, {mtime, 0}};
            ASSERT_EQ(::utimes(QFile::encodeName(full).constData(), times), 0);
        }
    }
    QByteArray serverFile(const QString& share, const QString& path) const {
        QFile file(onServer(share, path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    TestServer server_;
    QStringList hostArguments_;  // added to the drive's command line at each start
    QTemporaryDir work_;
    QString domain_;
    QString mount_;
    std::unique_ptr<ChildProcess> host_;
};

}  // namespace kestrune::test
