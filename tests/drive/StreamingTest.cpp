// First reads of files without a local copy: readers use the bytes of a running download as they land, far
// reads fetch their range, and a broken download fails its readers without leaving a copy behind.
#include "tests/drive/DriveFixture.h"

#include <QDirIterator>

#include <thread>

namespace kestrune::test {
namespace {

// Bytes that differ from offset to offset, so a read from the wrong place shows.
QByteArray patterned(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = char((i * 7 + i / 4096) & 0xff);
    }
    return bytes;
}

struct Chunk {
    int error = 0;
    std::string data;
};

Chunk readAt(int fd, qint64 offset, size_t length) {
    Chunk chunk;
    chunk.data.resize(length);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, chunk.data.data() + got, length - got, off_t(offset + qint64(got)));
        if (n < 0) {
            chunk.error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        got += size_t(n);
    }
    chunk.data.resize(got);
    return chunk;
}

class StreamingTest : public DriveTest {
protected:
    static constexpr qint64 kSize = 16 << 20;
    static constexpr qint64 kFirstPart = 1 << 20;
    static constexpr qint64 kFilmSize = 3 << 20;

    // Whether the drive holds a local copy of exactly `size` bytes.
    bool hasCompleteCopy(qint64 size) const {
        QDirIterator files(fp::domainDataDirectory(domain_) + QStringLiteral("/drive/contents"), QDir::Files);
        while (files.hasNext()) {
            if (QFileInfo(files.next()).size() == size) {
                return true;
            }
        }
        return false;
    }

    std::string expected(qint64 offset, qint64 length) const {
        return bytes_.mid(offset, length).toStdString();
    }

    void SetUp() override {
        DriveTest::SetUp();
        bytes_ = patterned(kSize);
        // Film.bin is read once here, Video.bin never (it has no local copy).
        writeServerFile(kShare, QStringLiteral("Film.bin"), bytes_.left(kFilmSize));
        writeServerFile(kShare, QStringLiteral("Video.bin"), bytes_);
        ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Film.bin"))).error, 0);
        server_.resetRequestCount();
    }

    QByteArray bytes_;
};

TEST_F(StreamingTest, ReadersAtTheStartAndAtTheEndGetTheirBytesWhileTheDownloadIsHeld) {
    // The download stops after its first megabyte for longer than the reads below may take.
    server_.setFaults(QJsonArray{QJsonObject{{"method", "GET"},
                                             {"path", "/api/files/Projekte/Video.bin"},
                                             {"pauseAfterBytes", kFirstPart},
                                             {"pauseMs", 8000},
                                             {"count", 1}}});
    const int fd =
        ::open(QFile::encodeName(drive(QStringLiteral("Projekte/Video.bin"))).constData(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);

    const Chunk start = readAt(fd, 0, 4096);
    EXPECT_EQ(start.error, 0);
    EXPECT_TRUE(start.data == expected(0, 4096));
    const Chunk end = readAt(fd, kSize - 4096, 4096);
    EXPECT_EQ(end.error, 0);
    EXPECT_TRUE(end.data == expected(kSize - 4096, 4096));
    EXPECT_FALSE(hasCompleteCopy(kSize)) << "both reads were answered while the download was held";
    EXPECT_EQ(server_.requestCount(QStringLiteral("GET /api/files/Projekte/Video.bin")), 2)
        << "the download and one range request";

    // Once the download goes on, the whole file reads through the same descriptor and becomes the copy.
    const Chunk whole = readAt(fd, 0, size_t(kSize));
    EXPECT_EQ(whole.error, 0);
    EXPECT_TRUE(whole.data == bytes_.toStdString());
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return hasCompleteCopy(kSize); }));
    EXPECT_TRUE(readAll(drive(QStringLiteral("Projekte/Video.bin"))).data == bytes_.toStdString());
    EXPECT_EQ(server_.requestCount(QStringLiteral("GET /api/files/Projekte/Video.bin")), 2);
}

TEST_F(StreamingTest, ABrokenDownloadFailsItsReadersAndLeavesNoCopy) {
    // Held after the first megabyte (so the open succeeds), then cut off after the second.
    server_.setFaults(QJsonArray{QJsonObject{{"method", "GET"},
                                             {"path", "/api/files/Projekte/Video.bin"},
                                             {"pauseAfterBytes", kFirstPart},
                                             {"pauseMs", 1000},
                                             {"dropAfterBytes", 2 * kFirstPart},
                                             {"count", 1}}});
    const int fd =
        ::open(QFile::encodeName(drive(QStringLiteral("Projekte/Video.bin"))).constData(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Up to the pause first, so that the next read is too near for a range request: it waits for the
    // download, until that breaks.
    EXPECT_EQ(readAt(fd, kFirstPart - 4096, 4096).error, 0);
    const Chunk waiting = readAt(fd, 2 * kFirstPart + kFirstPart / 2, 4096);
    EXPECT_EQ(waiting.error, EHOSTUNREACH);
    const Chunk later = readAt(fd, 8 * kFirstPart, 4096);
    EXPECT_EQ(later.error, EHOSTUNREACH) << "every read of the broken download fails";
    ::close(fd);
    EXPECT_FALSE(hasCompleteCopy(kSize));
    EXPECT_FALSE(hasCompleteCopy(2 * kFirstPart));

    // The next open downloads again, completely.
    EXPECT_TRUE(readAll(drive(QStringLiteral("Projekte/Video.bin"))).data == bytes_.toStdString());
    EXPECT_EQ(server_.requestCount(QStringLiteral("GET /api/files/Projekte/Video.bin")), 2);
}

TEST_F(StreamingTest, AFileReadAgainUnchangedIsServedByTheKernelsPageCache) {
    ASSERT_EQ(readAll(drive(QStringLiteral("Projekte/Film.bin"))).data, bytes_.left(kFilmSize).toStdString());
    // The local copy is scribbled over behind the drive's back: a read that reached the drive would return
    // the scribble, one the kernel answers from its page cache the file's own bytes.
    QDirIterator files(fp::domainDataDirectory(domain_) + QStringLiteral("/drive/contents"), QDir::Files);
    ASSERT_TRUE(files.hasNext());
    QFile copy(files.next());
    ASSERT_EQ(copy.size(), kFilmSize);
    ASSERT_TRUE(copy.open(QIODevice::ReadWrite));
    ASSERT_EQ(copy.write(QByteArray(kFilmSize, 'X')), kFilmSize);
    copy.close();

    EXPECT_TRUE(readAll(drive(QStringLiteral("Projekte/Film.bin"))).data ==
                bytes_.left(kFilmSize).toStdString());
    EXPECT_EQ(server_.requestCount(), 0);
}

}  // namespace
}  // namespace kestrune::test
