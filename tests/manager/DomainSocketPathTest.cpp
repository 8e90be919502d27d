// Where the drive's control socket goes for every kind of session environment: always below a folder of this
// user, the same for the drive and the application, never below "/" when the runtime folder is missing.
#include "base/Error.h"
#include "platform/fileprovider/protocol/DomainControlProtocol.h"
#include "platform/fileprovider/protocol/DomainControlServer.h"
#include "platform/fileprovider/protocol/DomainPaths.h"
#include "platform/files/PrivateFiles.h"
#include "tests/support/Await.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace kestrune::fp {
namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
public:
    // qgetenv gives an empty array both for an unset and for an empty variable, so had_ records
    // which it was. In the same way a missing value unsets the variable, while an empty array sets
    // it to nothing.
    ScopedEnv(const char* name, std::optional<QByteArray> value) : name_(name), old_(qgetenv(name)) {
        had_ = qEnvironmentVariableIsSet(name);
        if (value) {
            qputenv(name, *value);
        } else {
            qunsetenv(name);
        }
    }
    // Unsetting matters when the variable did not exist before: putting back old_ would leave it
    // set but empty.
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; string literals do.
    const char* name_;
    QByteArray old_;
    bool had_ = false;
};

// Supplies the user part of the expected runtime-<user> path. A user without a passwd entry is
// represented by the number.
QString userName() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(::geteuid());
}

// A folder in `parent` made 0700 and owned by `owner`.
QString folderOf(const QString& path, uid_t owner) {
    QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The permissions are set first, while the folder still belongs to this process. A failed
    // chown is recorded as a test failure, but the path is returned all the same.
    if (::chown(QFile::encodeName(path).constData(), owner, owner) != 0) {
        ADD_FAILURE() << "chown " << qPrintable(path) << ": " << errno;
    }
    return path;
}

TEST(DomainSocketPath, EveryEnvironmentGivesAFolderOfThisUser) {
    // The candidates are tried in this order: the session's runtime folder, Qt's folder below the
    // temporary folder, then kestrune-<uid>. Each case spoils the earlier ones in some way, and
    // base names the one that must be chosen.
    enum class Xdg { own, unset, empty, others };
    enum class Base { xdg, qtTemp, fallback };
    struct Case {
        const char* what;
        Xdg xdg;
        bool qtTempIsOthers;    // <temp>/runtime-<user> made by another user beforehand
        bool fallbackIsOthers;  // <temp>/kestrune-<uid> made by another user beforehand
        Base base;
        // In the last case a path is still computed although its folder is foreign; the refusal
        // comes only when the server listens.
        bool usable;  // the drive can listen there
    } cases[] = {
        {"session runtime folder", Xdg::own, false, false, Base::xdg, true},
        {"unset: Qt's own folder", Xdg::unset, false, false, Base::qtTemp, true},
        {"unset, Qt's folder another user's", Xdg::unset, true, false, Base::fallback, true},
        {"empty, Qt's folder another user's", Xdg::empty, true, false, Base::fallback, true},
        {"another user's, Qt's folder too", Xdg::others, true, false, Base::fallback, true},
        {"every folder another user's", Xdg::unset, true, true, Base::fallback, false},
    };
    const QString id = QStringLiteral("kestrune-0123456789ab");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The skip applies to single cases, so an ordinary user still runs the first two, which
        // need no foreign folder.
        const bool needsOtherUser = c.qtTempIsOthers || c.fallbackIsOthers || c.xdg == Xdg::others;
        if (needsOtherUser && ::geteuid() != 0) {
            continue;  // making a folder another user's takes root (CI runs as root)
        }
        // Made anew for each case, so folders created by one case cannot decide the outcome of the
        // next. It is declared before the ScopedEnv objects, so the variables are put back before
        // the folder is deleted.
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const QString temp = scratch.path() + QStringLiteral("/tmp");
        QDir().mkpath(temp);
        // Moves every path built from the temporary folder into scratch, so nothing depends on
        // folders already present on the machine.
        const ScopedEnv tmpdir("TMPDIR", QFile::encodeName(temp));
        const QString xdgFolder = scratch.path() + QStringLiteral("/run");
        std::optional<QByteArray> xdg;
        if (c.xdg == Xdg::own || c.xdg == Xdg::others) {
            folderOf(xdgFolder, c.xdg == Xdg::own ? ::geteuid() : kOtherUser);
            xdg = QFile::encodeName(xdgFolder);
        } else if (c.xdg == Xdg::empty) {
            // An empty value has to behave like an unset one. For Xdg::unset the optional stays
            // without a value and ScopedEnv removes the variable.
            xdg = QByteArray();
        }
        const ScopedEnv runtime("XDG_RUNTIME_DIR", xdg);
        const QString qtTemp = temp + QStringLiteral("/runtime-") + userName();
        if (c.qtTempIsOthers) {
            // This has to happen before the path is computed: only a folder that already exists
            // with a foreign owner can be passed over.
            folderOf(qtTemp, kOtherUser);
        }
        const QString fallback = temp + QStringLiteral("/kestrune-%1").arg(::geteuid());
        if (c.fallbackIsOthers) {
            folderOf(fallback, kOtherUser);
        }

        const QString path = domainSocketPath(id);
        // An empty runtime folder followed by "/kestrune" would land at the root of the file
        // system. ASSERT ends the test before the server could create anything there.
        ASSERT_FALSE(path.startsWith(QStringLiteral("/kestrune"))) << qPrintable(path);
        // For uid 0 and the fallback this gives
        // <temp>/kestrune-0/kestrune/kestrune-0123456789ab.sock.
        const QString expected = (c.base == Base::xdg      ? xdgFolder
                                  : c.base == Base::qtTemp ? qtTemp
                                                           : fallback) +
                                 QStringLiteral("/kestrune/") + id + QStringLiteral(".sock");
        EXPECT_EQ(path, expected);
        EXPECT_EQ(platform::appRuntimeFolder(), QFileInfo(expected).path());

        DomainControlServer server(path);
        if (c.usable) {
            ASSERT_NO_THROW(server.listen());
            // The path is computed a second time for the request, so client and server have to
            // arrive at the same socket independently. An "ok" in the answer shows that the server
            // really replied.
            const QJsonObject status = kestrune::test::await(
                sendDomainControlRequest(domainSocketPath(id), DomainControlOp::Status));
            EXPECT_TRUE(status.value(QStringLiteral("ok")).toBool());
        } else {
            try {
                server.listen();
                ADD_FAILURE() << "listened below another user's folder";
            } catch (const Error& error) {
                // A foreign folder is reported as EPERM, and the check below makes sure that no
                // socket was created before the refusal.
                EXPECT_TRUE(error.is(ErrorDomain::kPosix, EPERM)) << qPrintable(error.description());
            }
            EXPECT_FALSE(QFileInfo::exists(path));
        }
    }
}

}  // namespace
}  // namespace kestrune::fp
