// The demo world `kestrune-server --demo` writes.
#include "tests/support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace kestrune::test {
namespace {

// The environment variable, read at run time, wins over the macro of the same name fixed when the
// test was built; unset and empty count alike.
QString serverBinary() {
    QString dir = qEnvironmentVariable("KESTRUNE_BINARY_DIR");
    if (dir.isEmpty()) {
        dir = QStringLiteral(KESTRUNE_BINARY_DIR);
    }
    return dir + QStringLiteral("/server/kestrune-server");
}

// Masking with 07777 drops the file type bits, so a regular file's 0100600 compares equal to 0600.
// A file that cannot be examined yields 0, which fails the comparisons with 0600 and 0644 below.
mode_t modeOf(const QString& file) {
    struct stat st {};
    return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs the demo in `folder` until it serves (or gives up, e.g. because its port is taken), then stops it.
void runDemo(const QString& folder) {
    ChildProcess demo;
    ASSERT_NO_THROW(demo.start(serverBinary(), {QStringLiteral("--demo"), folder},
                               ChildProcess::Options::capturingStdout()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Checking isRunning() ends the wait early when the demo exits without ever listening, instead
    // of using up the 30 seconds.
    while (!demo.output().contains("listening") && demo.isRunning() &&
           std::chrono::steady_clock::now() < deadline) {
        demo.waitForOutput(std::chrono::milliseconds(200));
    }
    demo.terminate();
    // The caller inspects the files next, so the process gets 10 seconds to end by itself before
    // it is killed.
    if (!demo.waitForFinished(std::chrono::seconds(10))) {
        demo.kill();
        demo.waitForFinished(std::chrono::seconds(5));
    }
}

TEST(ServerDemo, TheConfigurationWithThePasswordsIsForTheOwnerAlone) {
    const QString base = qEnvironmentVariable("KESTRUNE_TEST_ROOT");
    QTemporaryDir root(base.isEmpty() ? QDir::tempPath() + "/demo-XXXXXX" : base + "/demo-XXXXXX");
    ASSERT_TRUE(root.isValid());
    const mode_t umask = ::umask(022);  // the usual one, under which a plain file is readable by everyone

    struct Case {
        const char* what;
        QByteArray existing;  // empty: no configuration yet
        mode_t existingMode;
    } cases[] = {
        {"fresh", {}, 0},
        {"readable by all", "{}", 0644},
        {"writable by the group", "{}", 0660},
    };
    for (const auto& c : cases) {
        const QString folder = root.filePath(c.what);
        const QString config = folder + "/config.json";
        if (!c.existing.isEmpty()) {
            QDir().mkpath(folder);
            QFile f(config);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.existing);
            f.close();
            // The mode is set explicitly because creation is subject to the umask: 0660 under 022
            // would come out as 0640, and the group-writable case would not be tested.
            ASSERT_EQ(::chmod(QFile::encodeName(config).constData(), c.existingMode), 0);
        }
        runDemo(folder);
        // Existing files starting at 0644 or 0660 must be tightened to 0600 as well, not just a
        // newly written one.
        EXPECT_EQ(modeOf(config), 0600u) << c.what;
        if (!c.existing.isEmpty()) {
            QFile f(config);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), c.existing) << c.what << ": an existing configuration is kept";
        } else {
            // A file created with 0666 under umask 022 gets 0644, so this shows the restriction
            // stays confined to the configuration.
            EXPECT_EQ(modeOf(folder + "/shares/Projekte/Lies mich.txt"), 0644u)
                << "sample files stay readable";
            // No temporary sibling of the configuration may remain; names starting with a dot are
            // listed only with QDir::Hidden.
            EXPECT_TRUE(QDir(folder).entryList({".config.json.*"}, QDir::Hidden | QDir::Files).isEmpty());
        }
    }
    ::umask(umask);
}

}  // namespace
}  // namespace kestrune::test
