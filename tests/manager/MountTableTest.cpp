/*
 * Feeds parseMountTable literal lines in the format of Linux's /proc/self/mountinfo, then asks
 * findMount and abortFuseConnection about the mounts of the test process itself. The first two
 * tests depend on nothing but their own text; the last one needs a Linux system with /proc
 * mounted.
 */
#include "platform/mounts/MountTable.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

TEST(MountTable, ReadsMountPointTypeAndFuseConnection) {
    struct Case {
        const char* what;
        QByteArray line;
        QString mountPoint;
        QString type;
        // Second half of the major:minor field, so 0:58 gives 58.
        quint32 minor;
    };
    // In the source \\040 is the text \040: octal 40 is 32, a space. Likewise \011, \012 and \134
    // stand for tab, newline and backslash. No octal digits follow the backslash in \y, so it
    // stays as it is.
    const Case cases[] = {
        {"a drive whose name has spaces",
         "612 29 0:58 / /home/anna/Firma\\040AG rw,nosuid,nodev,relatime shared:311 - fuse.kestrune kestrune "
         "rw,user_id=1000,group_id=1000",
         QStringLiteral("/home/anna/Firma AG"), QStringLiteral("fuse.kestrune"), 58},
        {"escaped tab, newline and backslash", "40 29 0:61 / /mnt/a\\011b\\012c\\134d rw - fuse fuse rw",
         QStringLiteral("/mnt/a\tb\nc\\d"), QStringLiteral("fuse"), 61},
        {"no optional fields", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw", QStringLiteral("/"),
         QStringLiteral("ext4"), 1},
        {"several optional fields",
         "23 22 0:21 / /proc rw shared:12 master:3 propagate_from:2 - proc proc rw", QStringLiteral("/proc"),
         QStringLiteral("proc"), 21},
        {"a backslash that starts no escape", "41 29 0:62 / /mnt/x\\y rw - tmpfs tmpfs rw",
         QStringLiteral("/mnt/x\\y"), QStringLiteral("tmpfs"), 62},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QList<MountEntry> mounts = parseMountTable(c.line);
        ASSERT_EQ(mounts.size(), 1);
        EXPECT_EQ(mounts[0].mountPoint, c.mountPoint);
        EXPECT_EQ(mounts[0].fileSystemType, c.type);
        EXPECT_EQ(mounts[0].deviceMinor, c.minor);
    }
}

TEST(MountTable, PassesOverLinesOfAnotherShapeAndKeepsTheOrder) {
    // Of the seven lines the first and the last two survive; a malformed line costs only itself,
    // not the lines after it.
    const QByteArray table =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "\n"
        "too short - x\n"
        "30 22 0:40 / /mnt/no-separator rw shared:1 tmpfs tmpfs rw\n"
        "31 22 0:41 / /mnt/nothing-after-separator rw -\n"
        "32 22 0:42 / /mnt/d rw - tmpfs tmpfs rw\n"
        "33 32 0:43 / /mnt/d rw - fuse.kestrune kestrune rw\n";
    const QList<MountEntry> mounts = parseMountTable(table);
    ASSERT_EQ(mounts.size(), 3);
    EXPECT_EQ(mounts[0].mountPoint, QStringLiteral("/"));
    EXPECT_EQ(mounts[1].fileSystemType, QStringLiteral("tmpfs"));
    EXPECT_EQ(mounts[2].fileSystemType, QStringLiteral("fuse.kestrune")) << "the one on top comes last";
}

TEST(MountTable, FindsTheProcessesOwnMounts) {
    const std::optional<MountEntry> proc = findMount(QStringLiteral("/proc/"));
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->mountPoint, QStringLiteral("/proc"));
    EXPECT_EQ(proc->fileSystemType, QStringLiteral("proc"));
    // Only an exact mount point matches: the path exists inside /proc, but the lookup does not
    // climb to the mount that contains it.
    EXPECT_FALSE(findMount(QStringLiteral("/proc/self")));
    EXPECT_FALSE(abortFuseConnection(QStringLiteral("/proc"))) << "not a FUSE mount";
}

}  // namespace
}  // namespace kestrune::platform
