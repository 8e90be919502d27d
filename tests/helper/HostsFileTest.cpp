// The hosts block, the state file and the trust rule for the client executable, on real files.
#include "helper/Failure.h"
#include "helper/HostsFile.h"
#include "helper/PeerCheck.h"
#include "helper/State.h"
#include "tests/helper/ScratchRoot.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrune::helper {
namespace {

using test::ScratchRoot;

// Markers as std::string, so that the expected texts below can be joined with +.
const std::string kBegin(kBeginMarker);
const std::string kEnd(kEndMarker);

// One row: rewriting `before` with `map` must give `after` byte for byte. The name is printed when
// it does not.
struct HostsCase {
    const char* name;
    std::string before;
    Mapping map;
    std::string after;
};

TEST(HelperHostsFile, RewritesOnlyTheManagedBlock) {
    const Mapping two{{"srv.intern", "127.77.152.15"}, {"Backup", "127.77.7.9"}};
    // The empty line in front belongs to the block. It has to disappear and return together with
    // the block, or applying the same map twice would add one empty line each time.
    const std::string block = "\n" + kBegin + "\n127.77.7.9 Backup\n127.77.152.15 srv.intern\n" + kEnd + "\n";
    // A block is an end marker with the nearest begin marker above it. With begin, nas, begin,
    // old, end, only the last three lines go, so the nas entry under the stray marker survives.
    // Lone markers remain as ordinary text, a second complete block is left alone, and the new
    // block is written at the end wherever the old one stood.
    const HostsCase cases[] = {
        {"no block, empty map: trailing blank lines go",
         "127.0.0.1 localhost\n\n \t\n\n",
         {},
         "127.0.0.1 localhost\n"},
        {"block appended after one empty line", "127.0.0.1 localhost\n", two,
         "127.0.0.1 localhost\n" + block},
        {"missing or empty file", "", two, block},
        {"applying again is byte-identical", "127.0.0.1 localhost\n" + block, two,
         "127.0.0.1 localhost\n" + block},
        {"block in the middle moves to the end",
         "127.0.0.1 localhost\n\n" + kBegin + "\n127.77.1.1 old\n" + kEnd + "\n10.0.0.1 nas\n", two,
         "127.0.0.1 localhost\n\n10.0.0.1 nas\n" + block},
        {"markers with spaces and tabs",
         "a\n  " + kBegin + "\t\n127.77.1.1 old\n\t" + kEnd + "  \n",
         {},
         "a\n"},
        {"markers with other space separators",
         "a\n\xC2\xA0" + kBegin + "\xE3\x80\x80\n127.77.1.1 old\n" + kEnd + "\n",
         {},
         "a\n"},
        {"end before begin: nothing removed",
         kEnd + "\nx\n" + kBegin + "\n127.77.1.1 old\n",
         {{"n", "127.77.1.2"}},
         kEnd + "\nx\n" + kBegin + "\n127.77.1.1 old\n\n" + kBegin + "\n127.77.1.2 n\n" + kEnd + "\n"},
        {"lone begin marker stays", "a\n" + kBegin + "\n", {}, "a\n" + kBegin + "\n"},
        {"stray begin marker above the block keeps the lines between",
         kBegin + "\n10.0.0.1 nas\n\n" + kBegin + "\n127.77.1.1 old\n" + kEnd + "\n",
         {},
         kBegin + "\n10.0.0.1 nas\n"},
        {"stray end marker on top: the block below is still ours",
         kEnd + "\nx\n\n" + kBegin + "\n127.77.1.2 n\n" + kEnd + "\n",
         {{"n", "127.77.1.3"}},
         kEnd + "\nx\n\n" + kBegin + "\n127.77.1.3 n\n" + kEnd + "\n"},
        {"no final line feed", "127.0.0.1 localhost", {}, "127.0.0.1 localhost\n"},
        {"carriage returns are kept", "a\r\nb\r\n", {}, "a\r\nb\r\n"},
        {"only the first block goes",
         "a\n" + kBegin + "\n1\n" + kEnd + "\nb\n" + kBegin + "\n2\n" + kEnd + "\n",
         {},
         "a\nb\n" + kBegin + "\n2\n" + kEnd + "\n"},
        {"shared address: two lines",
         "",
         {{"a", "127.77.1.2"}, {"b", "127.77.1.2"}},
         "\n" + kBegin + "\n127.77.1.2 a\n127.77.1.2 b\n" + kEnd + "\n"},
        {"sorted ignoring case",
         "",
         {{"b", "127.77.1.2"}, {"A", "127.77.1.3"}, {"c", "127.77.1.4"}},
         "\n" + kBegin + "\n127.77.1.3 A\n127.77.1.2 b\n127.77.1.4 c\n" + kEnd + "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewriteHostsText(c.before, c.map), c.after) << c.name;
    }

    // Hosts equal but for case both appear, next to each other (their order is not fixed).
    const std::string both =
        rewriteHostsText("", {{"backup", "127.77.1.2"}, {"Backup", "127.77.1.3"}, {"a", "127.77.1.4"}});
    // Tells an order that ignores case from a plain byte order: the latter would put Backup before
    // a, because capital letters have lower codes than small ones.
    EXPECT_NE(both.find("127.77.1.4 a\n127.77.1.3 Backup\n127.77.1.2 backup\n"), std::string::npos) << both;
}

TEST(HelperHostsFile, ReplacesTheFileWithRootOwnedMode0644AndNoTemporaryLeft) {
    ScratchRoot scratch;
    const HelperPaths paths{scratch.root(), "/state.json"};
    // The file starts with mode 0600 and a surplus empty line, so both the mode and the text
    // checked below must come from the write itself.
    ScratchRoot::write(paths.hostsFile(), "127.0.0.1 localhost\n\n");
    ::chmod(paths.hostsFile().c_str(), 0600);
    // A temporary file that already exists must not stop the next write.
    ScratchRoot::write(paths.hostsTemporary(), "left over by a failed attempt");

    // An empty map still rewrites the file: it adds no block, but the trailing empty line goes.
    writeHostsBlock(paths, {});

    EXPECT_EQ(ScratchRoot::read(paths.hostsFile()), "127.0.0.1 localhost\n");
    struct stat st {};
    ASSERT_EQ(::stat(paths.hostsFile().c_str(), &st), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so these must
    // be clear too. The owner checks that follow expect the suite to run as root.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_NE(::access(paths.hostsTemporary().c_str(), F_OK), 0);
}

TEST(HelperHostsFile, FailuresLeaveTheFileAsItWas) {
    ScratchRoot scratch;
    const HelperPaths paths{scratch.root(), "/state.json"};

    // Not UTF-8: refused, byte for byte unchanged.
    const std::string latin1 = "127.0.0.1 localhost # Gr\xFC\xDF\x65\n";
    // The byte FC can never occur in UTF-8. The letter after DF is written as \x65 because a plain
    // e would be read as a further digit of the hex escape.
    ScratchRoot::write(paths.hostsFile(), latin1);
    EXPECT_THROW(writeHostsBlock(paths, {{"srv", "127.77.1.2"}}), Failure);
    EXPECT_EQ(ScratchRoot::read(paths.hostsFile()), latin1);

    // The hosts "file" is a folder: the rename fails and the error carries a description.
    ::unlink(paths.hostsFile().c_str());
    ::mkdir(paths.hostsFile().c_str(), 0755);
    // A try block instead of EXPECT_THROW, since the message is examined as well. The test depends
    // on the German wording of that message.
    try {
        writeHostsBlock(paths, {{"srv", "127.77.1.2"}});
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("Hosts-Datei"), std::string::npos) << failure.what();
    }
    // The temporary file must be gone after a failed rename too, not only after a successful one.
    EXPECT_NE(::access(paths.hostsTemporary().c_str(), F_OK), 0);
}

TEST(HelperState, RoundTripsWithOwnersAndDropsWhatIsNotAValidState) {
    ScratchRoot scratch;
    const HelperPaths paths{scratch.root(), "/var/lib/kestrune/helper-state.json"};
    // A missing state file is not an error; it loads as an empty state.
    EXPECT_TRUE(loadState(paths).empty());  // missing

    // Each host maps to its address and the uid that owns the entry. The uid is optional; 0 is a
    // real owner, root, and differs from having none.
    const State state{{"srv.internal", {"127.77.152.15", 1000}}, {"Backup.lan", {"127.77.7.9", 0}}};
    saveState(paths, state);  // creates the missing folders
    // Fixes the exact text: no spaces, hosts in sorted order (Backup.lan comes first although it
    // is listed second), and address before uid.
    EXPECT_EQ(
        ScratchRoot::read(paths.stateFile()),
        R"({"Backup.lan":{"address":"127.77.7.9","uid":0},"srv.internal":{"address":"127.77.152.15","uid":1000}})");
    EXPECT_EQ(loadState(paths), state);

    struct Case {
        const char* name;
        std::string text;
        State loaded;
    };
    const Case cases[] = {
        // The format before owners were recorded: read, but nobody's.
        {"older format",
         R"({"ok.lan":"127.77.1.2","Backup":"127.77.7.9"})",
         {{"ok.lan", {"127.77.1.2", std::nullopt}}, {"Backup", {"127.77.7.9", std::nullopt}}}},
        {"invalid entries dropped",
         R"({"ok":{"address":"127.77.1.2","uid":5},"my_host":"127.77.1.3","x":{"address":"127.77.010.1","uid":5}})",
         {{"ok", {"127.77.1.2", 5}}}},
        {"not an object of entries", R"({"ok":"127.77.1.2","n":5})", {}},
        {"negative uid", R"({"ok":{"address":"127.77.1.2","uid":-1}})", {}},
        {"uid as text", R"({"ok":{"address":"127.77.1.2","uid":"0"}})", {}},
        {"extra member", R"({"ok":{"address":"127.77.1.2","uid":0,"x":1}})", {}},
        {"array", R"(["ok"])", {}},
        {"damaged", R"({"ok":"127.77)", {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        // Each case overwrites the whole file, so nothing from the previous one can show up in the
        // result.
        ScratchRoot::write(paths.stateFile(), c.text);
        EXPECT_EQ(loadState(paths), c.loaded) << c.name;
    }
    // Entries without an owner are never written back.
    saveState(paths, {{"old", {"127.77.1.2", std::nullopt}}, {"new.lan", {"127.77.1.3", 7}}});
    // Only new.lan remains. An entry read from the older format is therefore lost at the next save
    // unless it has been given an owner in between.
    EXPECT_EQ(ScratchRoot::read(paths.stateFile()), R"({"new.lan":{"address":"127.77.1.3","uid":7}})");
}

TEST(HelperPeerCheck, TrustsOnlyAnExecutableNobodyButRootCanSwap) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand files to root and to others";
    }
    ScratchRoot scratch;
    // Creates a file with exactly this mode and owner and returns its full path. The mode is set
    // by chmod because, unlike the mode given at creation, it is not reduced by the umask.
    const auto make = [&](const std::string& relative, mode_t mode, uid_t owner) {
        const std::string path = scratch.file(relative);
        ScratchRoot::write(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    };
    // mkdir applies the umask, so the separate chmod is what really makes a folder 0777 or 01777.
    const auto folder = [&](const std::string& relative, mode_t mode) {
        const std::string path = scratch.file(relative);
        ::mkdir(path.c_str(), 0755);
        ::chmod(path.c_str(), mode);
        return path;
    };
    // Both folders must exist before the case table is built, because its initialisers already
    // create files in them.
    folder("open", 0777);
    folder("sticky", 01777);
    const std::string target = make("good", 0755, 0);
    // The link points to a file that passes on its own, so a refusal can only come from where the
    // link lies.
    EXPECT_EQ(::symlink(target.c_str(), scratch.file("open/link").c_str()), 0);

    struct Case {
        std::string path;
        bool trusted;
    };
    // The files differ from the accepted one in a single respect each: a write bit for group or
    // others, a different owner, or the folder they lie in. That way a wrong answer points at one
    // part of the rule.
    const Case cases[] = {
        {target, true},
        {make("group-writable", 0775, 0), false},
        {make("world-writable", 0757, 0), false},
        {make("user-owned", 0755, 65534), false},
        {make("open/inside", 0755, 0), false},   // anybody could rename another file over it
        {make("sticky/inside", 0755, 0), true},  // only root may replace root's entry there
        {scratch.file("open/link"), false},      // the link itself can be swapped
        {scratch.file("missing"), false},
        {scratch.file("open"), false},  // not a regular file
        {"relative/path", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isTrustedExecutable(c.path), c.trusted) << c.path;
    }
}

TEST(HelperPeerCheck, PinsLivePeersByEitherMeansAndChecksTheirProgram) {
    // The zeroed array, read with one byte to spare, supplies the terminator that readlink does
    // not write.
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Runs the same checks through both functions, which share a signature. The name tells in a
    // failure which of them was used.
    for (const auto& [name, pin] : {std::pair{"pidfd from the socket", &pinPeer},
                                    std::pair{"pidfd from the number", &pinPeerByNumber}}) {
        int pair[2];
        // Both ends are created here, so the peer seen from pair[0] is this very process and its
        // pid is known.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        PinnedPeer peer;
        ASSERT_TRUE(pin(pair[0], peer)) << name;
        EXPECT_EQ(peer.pid, ::getpid()) << name;
        // Compared with the trust rule rather than with true: in a build folder that others may
        // write to, the test's own executable is refused, and that is the right answer there.
        EXPECT_EQ(peerRunsExecutable(peer, self), isTrustedExecutable(self)) << name;
        // This process does not run /bin/true, so the answer must be false however that file is
        // judged.
        EXPECT_FALSE(peerRunsExecutable(peer, "/bin/true")) << name;
        closePeer(peer);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

TEST(HelperPeerCheck, PeerThatIsGoneCannotBePinned) {
    for (const auto& [name, pin] : {std::pair{"pidfd from the socket", &pinPeer},
                                    std::pair{"pidfd from the number", &pinPeerByNumber}}) {
        // The credentials of a socketpair are its creator's; a child that makes the pair and exits leaves
        // the socket with a peer that no longer exists.
        int passed[2];
        // This pair only carries the descriptor from child to parent. The socket under test is
        // made in the child.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, passed), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Created after the fork, so the credentials recorded in this pair are the child's and
            // not the parent's.
            int inner[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, inner) != 0) {
                ::_exit(1);
            }
            // On a stream socket a descriptor has to travel with at least one byte of ordinary
            // data, hence this otherwise meaningless byte.
            char byte = 0;
            iovec io{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            // CMSG_LEN counts the header and the data, while the buffer is sized with CMSG_SPACE,
            // which adds the padding for alignment.
            header->cmsg_len = CMSG_LEN(sizeof(int));
            // The kernel holds its own reference to a descriptor in transit, so this end of the
            // inner pair outlives the child that sent it.
            std::memcpy(CMSG_DATA(header), &inner[0], sizeof(int));
            ::_exit(::sendmsg(passed[1], &message, 0) == 1 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);  // reaped: its number is free
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // The message was queued before the child ended and is still there after waitpid.
        // Receiving it gives this process its own descriptor for the socket.
        ASSERT_EQ(::recvmsg(passed[0], &message, MSG_CMSG_CLOEXEC), 1) << name;
        int orphan = -1;
        std::memcpy(&orphan, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof(int));
        PinnedPeer peer;
        // Must fail by either means: the socket still names the child's credentials, but no such
        // process is left to hold on to.
        EXPECT_FALSE(pin(orphan, peer)) << name;
        // Called after a failed pin as well, so closePeer has to accept a peer that was never
        // pinned.
        closePeer(peer);
        for (const int fd : {orphan, passed[0], passed[1]}) {
            ::close(fd);
        }
    }
}

}  // namespace
}  // namespace kestrune::helper
