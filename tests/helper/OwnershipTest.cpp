// Who may map which name: the administrator's suffixes, the hosts file's own names, and each user's entries.
#include "helper/HostsFile.h"
#include "helper/NamePolicy.h"
#include "helper/Ownership.h"
#include "helper/Session.h"
#include "tests/helper/ScratchRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::helper {
namespace {

using test::ScratchRoot;

constexpr uid_t kVictim = 4001;
constexpr uid_t kAttacker = 4002;

// A name needs a domain and an allowed suffix, and must not be mapped in the hosts file already.
// localhost is in the hosts file too, yet is reported as having no domain, so that check comes
// first.
TEST(HelperNamePolicy, OnlyNamesBelowAllowedSuffixesAndNotInTheHostsFile) {
    // The text covers a space and a tab as separator, two names on one line, a name inside a
    // comment, and a marked block.
    const std::set<std::string> mapped = namesOutsideBlock(
        "127.0.0.1 localhost\n10.0.0.5\tfileserver.corp Files.Lan # nas.lan is only a comment\n"
        "\n# >>> Kestrune-Tunnel (automatisch, nicht bearbeiten)\n127.77.1.2 ours.lan\n# <<< "
        "Kestrune-Tunnel\n");
    // Names come back in lower case: Files.Lan is stored as files.lan, so FILES.lan below can
    // match it once its own case is folded.
    EXPECT_EQ(mapped, (std::set<std::string>{"localhost", "fileserver.corp", "files.lan"}));

    const NamePolicy policy = NamePolicy::defaults();
    const struct {
        const char* host;
        const char* refusal;  // "" when allowed
    } cases[] = {
        {"intranet.halvorn.local", ""},
        {"Srv.INTERNAL", ""},
        {"router.home.arpa", ""},
        {"a.b.c.lan", ""},
        {"x.intranet", ""},
        {"dc.corp", ""},
        {"ours.lan", ""},  // the helper's own block does not count as taken
        {"nas.lan", ""},
        {"wpad", "Name ohne Domäne nicht erlaubt: wpad"},
        {"localhost", "Name ohne Domäne nicht erlaubt: localhost"},
        {"www.example.com", "Name nicht freigegeben: www.example.com"},
        {"security.debian.org", "Name nicht freigegeben: security.debian.org"},
        {"local", "Name ohne Domäne nicht erlaubt: local"},
        {"home.arpa", "Name nicht freigegeben: home.arpa"},  // a suffix needs a label before it
        {"x.notlocal", "Name nicht freigegeben: x.notlocal"},
        {"local.example.com", "Name nicht freigegeben: local.example.com"},
        {"fileserver.corp", "Name steht schon in der Hosts-Datei: fileserver.corp"},
        {"FILES.lan", "Name steht schon in der Hosts-Datei: FILES.lan"},
    };
    for (const auto& c : cases) {
        // No value means allowed, so value_or turns it into the empty text that the table uses. A
        // refusal quotes the host as it was given, not folded to lower case.
        const auto refusal = nameRefusal(c.host, policy, mapped);
        EXPECT_EQ(refusal.value_or(""), c.refusal) << c.host;
    }
}

// A file that fails the owner, mode or content check gives the default suffixes, not an empty
// list. An empty list is a valid setting of its own, and the table keeps the two apart.
TEST(HelperNamePolicy, SettingsFileCountsOnlyWhenRootOwnsItAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand the file to root and to others";
    }
    ScratchRoot scratch;
    const HelperPaths paths{scratch.root(), "/state.json"};
    EXPECT_EQ(loadNamePolicy(paths).suffixes, NamePolicy::defaults().suffixes);  // missing

    ::mkdir(scratch.file("etc/kestrune").c_str(), 0755);
    const std::string file = paths.configFile();
    // The expected list for the accepted file: the leading dot is dropped and the case folded, so
    // .Example.com is read as example.com.
    const std::vector<std::string> custom{"example.com", "firma"};
    const struct {
        const char* name;
        std::string text;
        uid_t owner;
        mode_t mode;
        std::vector<std::string> suffixes;
    } cases[] = {
        {"root's", R"({"allowedSuffixes":[".Example.com","firma"]})", 0, 0644, custom},
        {"empty list allows nothing", R"({"allowedSuffixes":[]})", 0, 0644, {}},
        {"a user's", R"({"allowedSuffixes":["example.com","firma"]})", kAttacker, 0644,
         NamePolicy::defaults().suffixes},
        {"writable by others", R"({"allowedSuffixes":["example.com","firma"]})", 0, 0666,
         NamePolicy::defaults().suffixes},
        {"writable by the group", R"({"allowedSuffixes":["example.com","firma"]})", 0, 0664,
         NamePolicy::defaults().suffixes},
        {"a lone dot would allow every name", R"({"allowedSuffixes":["."]})", 0, 0644,
         NamePolicy::defaults().suffixes},
        {"not JSON", "local", 0, 0644, NamePolicy::defaults().suffixes},
        {"no list", R"({"allowedSuffixes":"local"})", 0, 0644, NamePolicy::defaults().suffixes},
    };
    for (const auto& c : cases) {
        ::unlink(file.c_str());
        ScratchRoot::write(file, c.text);
        // Owner and mode are set after the write, since the umask could strip the write bits that
        // the 0666 and 0664 cases need from a new file. The group is 0 in every case, so group
        // write access alone rejects a file.
        ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
        ::chmod(file.c_str(), c.mode);
        EXPECT_EQ(loadNamePolicy(paths).suffixes, c.suffixes) << c.name;
    }
    // A link is not followed, even to a good file: the link's folder may not be root's alone.
    ScratchRoot::write(scratch.file("good.json"), R"({"allowedSuffixes":["example.com"]})");
    ::unlink(file.c_str());
    // Had the link been followed, the result would be example.com alone, so getting the defaults
    // shows that the link itself was rejected.
    ASSERT_EQ(::symlink(scratch.file("good.json").c_str(), file.c_str()), 0);
    EXPECT_EQ(loadNamePolicy(paths).suffixes, NamePolicy::defaults().suffixes);
}

TEST(HelperOwnership, AnApplyReplacesOnlyTheCallersEntries) {
    const State current{
        {"intranet.firma.local", {"127.77.1.2", kVictim}},
        {"wiki.firma.local", {"127.77.1.3", kVictim}},
        {"old.firma.local", {"127.77.1.4", std::nullopt}},  // from a state file without owners
        {"mine.lan", {"127.77.2.2", kAttacker}},
    };
    const NamePolicy policy = NamePolicy::defaults();
    const std::set<std::string> mapped{"localhost"};

    // The attacker's new map replaces her own entry; the victim's stay, the ownerless one goes.
    Plan plan = planApply(current, kAttacker, {{"evil.lan", "127.77.2.3"}}, policy, mapped);
    // An empty refusal means the plan may be carried out. Its state then holds the other user's
    // entries plus the caller's whole new map, stamped with her uid.
    EXPECT_EQ(plan.refusal, "");
    EXPECT_EQ(plan.state, (State{{"intranet.firma.local", {"127.77.1.2", kVictim}},
                                 {"wiki.firma.local", {"127.77.1.3", kVictim}},
                                 {"evil.lan", {"127.77.2.3", kAttacker}}}));
    // Her empty map withdraws hers only.
    plan = planApply(current, kAttacker, {}, policy, mapped);
    EXPECT_EQ(mappingOf(plan.state),
              (Mapping{{"intranet.firma.local", "127.77.1.2"}, {"wiki.firma.local", "127.77.1.3"}}));

    const struct {
        const char* name;
        Mapping map;
        const char* refusal;
    } refused[] = {
        {"the victim's name",
         {{"intranet.firma.local", "127.77.1.2"}},
         "Name oder Adresse gehört einem anderen Benutzer: intranet.firma.local"},
        {"the victim's name in other case",
         {{"Wiki.Firma.Local", "127.77.9.9"}},
         "Name oder Adresse gehört einem anderen Benutzer: Wiki.Firma.Local"},
        {"the victim's address",
         {{"evil.lan", "127.77.1.3"}},
         "Name oder Adresse gehört einem anderen Benutzer: evil.lan"},
        {"a public name",
         {{"evil.lan", "127.77.2.3"}, {"www.example.com", "127.77.2.4"}},
         "Name nicht freigegeben: www.example.com"},
        {"a single label", {{"wpad", "127.77.2.4"}}, "Name ohne Domäne nicht erlaubt: wpad"},
    };
    for (const auto& c : refused) {
        plan = planApply(current, kAttacker, c.map, policy, mapped);
        EXPECT_EQ(plan.refusal, c.refusal) << c.name;
    }
    // The ownerless entry's name and address are free for anybody.
    plan = planApply(current, kAttacker, {{"old.firma.local", "127.77.1.4"}}, policy, mapped);
    EXPECT_EQ(plan.refusal, "");
}

TEST(HelperOwnership, StartUpRestoresOnlyOwnedEntriesThatAreStillAllowed) {
    const State saved{
        {"intranet.firma.local", {"127.77.1.2", kVictim}},
        {"www.example.com", {"127.77.1.3", std::nullopt}},
        {"old.firma.local", {"127.77.1.4", std::nullopt}},
        {"shop.firma.corp", {"127.77.1.5", kVictim}},
    };
    NamePolicy policy;
    policy.suffixes = {"local"};  // the administrator has since dropped .corp
    // The empty set means that no name is taken outside the block, so only owner and suffix decide
    // here.
    EXPECT_EQ(restorableAtStart(saved, policy, {}),
              (State{{"intranet.firma.local", {"127.77.1.2", kVictim}}}));
}

TEST(HelperSession, OnlyUsersLoggedInWhereLogindKeepsTrack) {
    ScratchRoot scratch;
    const HelperPaths paths{scratch.root(), "/state.json"};
    EXPECT_TRUE(hasLoginSession(paths, kAttacker));  // no logind: nothing to ask

    // From here on a missing record means no session, whereas the same missing record passed above
    // while these folders did not exist.
    QDir(scratch.path()).mkpath(QStringLiteral("run/systemd/seats"));
    QDir(scratch.path()).mkpath(QStringLiteral("run/systemd/users"));
    // Of the states tried, only active and online count. lingering stands for a user whose
    // services run without a login, closing for one whose sessions have ended, and a record
    // without a STATE line proves nothing.
    const struct {
        const char* record;  // nullptr: no file
        bool session;
    } cases[] = {
        {nullptr, false},
        {"NAME=u\nSTATE=active\nRUNTIME=/run/user/4002\n", true},
        {"NAME=u\nSTATE=online\n", true},
        {"NAME=u\nSTATE=lingering\n", false},
        {"NAME=u\nSTATE=closing\n", false},
        {"NAME=u\n", false},
    };
    for (const auto& c : cases) {
        ::unlink(paths.logindUser(kAttacker).c_str());
        if (c.record != nullptr) {
            ScratchRoot::write(paths.logindUser(kAttacker), c.record);
        }
        EXPECT_EQ(hasLoginSession(paths, kAttacker), c.session) << (c.record ? c.record : "no record");
    }
}

}  // namespace
}  // namespace kestrune::helper
