#pragma once

#include "app/model/AppModel.h"
#include "app/model/DomainService.h"
#include "app/model/Timers.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "platform/log/Log.h"
#include "platform/workspace/Workspace.h"
#include "tests/support/Await.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>
#include <QCoro/QCoroTask>
#include <map>
#include <memory>
#include <optional>

namespace kestrune::test {

// Main-thread only. Timers that fire only when the test says so.
class ManualTimers final : public TimerFactory {
public:
    struct Entry {
        std::chrono::seconds interval;
        std::function<void()> action;
        std::shared_ptr<bool> alive;
    };

    std::unique_ptr<RepeatingTimer> schedule(std::chrono::seconds interval,
                                             std::function<void()> action) override {
        auto alive = std::make_shared<bool>(true);
        entries_.push_back(Entry{interval, std::move(action), alive});
        return std::make_unique<Handle>(alive);
    }

    // The number of live timers with this interval.
    int live(std::chrono::seconds interval) const {
        int n = 0;
        for (const Entry& e : entries_) {
            n += (e.interval == interval && *e.alive) ? 1 : 0;
        }
        return n;
    }
    // Fires every live timer of this interval once.
    void fire(std::chrono::seconds interval) {
        const std::vector<Entry> snapshot = entries_;
        for (const Entry& e : snapshot) {
            if (e.interval == interval && *e.alive) {
                e.action();
            }
        }
    }

private:
    struct Handle final : RepeatingTimer {
        explicit Handle(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
        ~Handle() override { *alive_ = false; }
        std::shared_ptr<bool> alive_;
    };
    std::vector<Entry> entries_;
};

// Main-thread only. The application's domains kept in memory, with a journal of what was asked of them and
// switches that make each step fail the way the platform service can.
class MemoryDomains final : public DomainService {
public:
    QList<fp::Domain> registered;
    // "remove <id>", "add <id>", "errorResolved <id>", "workingSet <id>", "root <id>",
    // "configure <id> pause=an|aus cache=<MB>"
    QStringList journal;
    std::optional<Error> listFailure, addFailure, removeFailure, signalFailure, rootFailure;
    QString mountRoot = QStringLiteral("/tmp/kestrune-test-mount");
    // What each drive reports of its unsent edits.
    fp::SyncReport syncReport;

    QCoro::Task<QList<fp::Domain>> domains() override {
        if (listFailure) {
            throw *listFailure;
        }
        QList<fp::Domain> copy = registered;
        co_return copy;
    }
    QCoro::Task<void> addDomain(fp::Domain domain) override {
        journal << QStringLiteral("add ") + domain.identifier;
        if (addFailure) {
            throw *addFailure;
        }
        for (fp::Domain& d : registered) {
            if (d.identifier == domain.identifier) {
                d = domain;
                co_return;
            }
        }
        registered << domain;
    }
    QCoro::Task<void> removeDomain(fp::Domain domain) override {
        journal << QStringLiteral("remove ") + domain.identifier;
        if (removeFailure) {
            throw *removeFailure;
        }
        registered.removeIf([&](const fp::Domain& d) { return d.identifier == domain.identifier; });
        co_return;
    }
    std::unique_ptr<DomainActions> managerForDomain(const fp::Domain& domain) override {
        for (const fp::Domain& d : registered) {
            if (d.identifier == domain.identifier) {
                return std::make_unique<Actions>(this, d.identifier);
            }
        }
        return nullptr;
    }

    QCoro::Task<void> stopAll() override {
        journal << QStringLiteral("stopAll -");
        co_return;
    }

    QStringList journalOf(const QString& verb) const {
        QStringList out;
        for (const QString& line : journal) {
            if (line.startsWith(verb + u' ')) {
                out << line;
            }
        }
        return out;
    }

private:
    struct Actions final : DomainActions {
        Actions(MemoryDomains* owner, QString id) : owner(owner), id(std::move(id)) {}
        QCoro::Task<void> signalWorkingSet() override {
            owner->journal << QStringLiteral("workingSet ") + id;
            if (owner->signalFailure) {
                throw *owner->signalFailure;
            }
            co_return;
        }
        QCoro::Task<void> signalErrorResolved() override {
            owner->journal << QStringLiteral("errorResolved ") + id;
            if (owner->signalFailure) {
                throw *owner->signalFailure;
            }
            co_return;
        }
        QCoro::Task<QString> userVisibleRootPath() override {
            owner->journal << QStringLiteral("root ") + id;
            if (owner->rootFailure) {
                throw *owner->rootFailure;
            }
            QString root = owner->mountRoot;  // GCC 12 moves from a co_returned member
            co_return root;
        }
        QCoro::Task<fp::SyncReport> syncState() override {
            fp::SyncReport report = owner->syncReport;
            co_return report;
        }
        // As a drive does: the report says from now on whether its uploads are held.
        QCoro::Task<void> configure(fp::DriveSettings settings) override {
            owner->journal << QStringLiteral("configure %1 pause=%2 cache=%3")
                                  .arg(id)
                                  .arg(settings.uploadsPaused ? "an" : "aus")
                                  .arg(settings.cacheLimitMb);
            if (owner->signalFailure) {
                throw *owner->signalFailure;
            }
            owner->syncReport.uploadsPaused = settings.uploadsPaused;
            co_return;
        }
        MemoryDomains* owner;
        QString id;
    };
};

// Thread-safe. Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        log::setSink([this](log::Level level, const QString& line) {
            QMutexLocker lock(&mutex_);
            lines_ << (level == log::Level::Error ? QStringLiteral("E ") : QStringLiteral("I ")) + line;
        });
    }
    ~LogCapture() { log::setSink({}); }
    QStringList lines() const {
        QMutexLocker lock(&mutex_);
        return lines_;
    }

private:
    mutable QMutex mutex_;  // leaf lock: guards lines_
    QStringList lines_;
};

inline Error fault(const QString& text) {
    return Error(ErrorDomain::kPosix, 5, text);  // EIO
}

// Waits until every task the model started has finished.
inline bool settle(AppModel& model, int timeoutMs = 20'000) {
    return QTest::qWaitFor([&] { return model.runningTasks() == 0; }, timeoutMs);
}

// A model over in-memory domains, manual timers and a manual clock; the secret store and the workspace are
// the real ones. The login item goes under the test's config folder.
struct ModelRig {
    MemoryDomains domains;
    ManualTimers timers;
    ManualClock clock{1'800'000'000.0};
    Workspace workspace;
    int loginRequests = 0;
    std::unique_ptr<AppModel> model;

    explicit ModelRig(AccountStore* accounts = &AccountStore::secretStore()) {
        model = std::make_unique<AppModel>(AppModelServices{
            &domains, &workspace, &timers, &clock, accounts,
            LoginItem(QStringLiteral("de.halvorn-it.KestruneMac"), QStringLiteral("/usr/bin/kestrune"))});
        model->showLogin = [this] { ++loginRequests; };
    }
    ~ModelRig() { settle(*model); }
};

// What a finished `kestrune` process left: its exit code (-1 when it crashed or had to be killed) and output.
struct Outcome {
    int code = -1;
    QString out, err;
};

// Runs the built `kestrune` with `args`, feeds it `input` on stdin and waits for it (killed after 60 s).
#ifdef KESTRUNE_APP
inline Outcome runKestrune(const QStringList& args, const QByteArray& input, const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KESTRUNE_APP), args);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60'000)) {
        process.kill();
        process.waitForFinished();
    }
    return Outcome{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                   QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
}
#endif

}  // namespace kestrune::test
