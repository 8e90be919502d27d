/*
 * Runs one drive process per registered domain: starts it, restarts it after a crash with growing
 * delays, stops it and keeps the registry in step. Operations that change a domain first take the
 * `OperationGate`, then work on its shared `DomainState` through `launch`, `stop` and
 * `waitUntilMounted`. A process's exit comes back through `exited`, which arms the restart timer
 * unless the stop was intended. Commands reach a running process over its control socket, which
 * `DomainHandle` uses too. The manager may be destroyed while a coroutine is suspended, hence the
 * QPointer and `removed` checks after awaits.
 */
#include "FileProviderManager.h"

#include "base/Error.h"
#include "platform/fileprovider/manager/DomainProcess.h"
#include "platform/fileprovider/manager/DomainRegistry.h"
#include "platform/fileprovider/manager/MountFolder.h"
#include "platform/fileprovider/protocol/DomainControlProtocol.h"
#include "platform/fileprovider/protocol/DomainPaths.h"
#include "platform/fileprovider/protocol/UnsentEditsJournal.h"
#include "platform/log/Log.h"
#include "platform/mounts/MountTable.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <optional>

namespace kestrune::fp {

using namespace std::chrono_literals;

// ---- DomainHandle ----------------------------------------------------------------------------------------

DomainHandle::DomainHandle(Domain domain, QString userVisibleRootPath)
    : domain_(std::move(domain)), userVisibleRootPath_(std::move(userVisibleRootPath)) {}

namespace {

// A free coroutine taking its arguments by value: its frame owns them, so the `DomainHandle` that
// made the call may be gone before the reply comes.
QCoro::Task<void> sendSignal(QString socketPath, DomainControlOp op) {
    co_await sendDomainControlRequest(std::move(socketPath), op);
}

QCoro::Task<void> sendSettings(QString socketPath, QJsonObject fields) {
    co_await sendDomainControlRequest(std::move(socketPath), DomainControlOp::Configure,
                                      std::chrono::seconds(5), std::move(fields));
}

// Being a coroutine, it delivers the error when the task is awaited, not at the call to
// `userVisibleRootPath`.
QCoro::Task<QString> knownRootPath(QString path) {
    if (path.isEmpty()) {
        throw Error(ErrorDomain::kFileProvider, kNoSuchItem,
                    QStringLiteral("Der Ordner des Laufwerks ist unbekannt."));
    }
    co_return path;
}

}  // namespace

QCoro::Task<void> DomainHandle::signalWorkingSet() const {
    return sendSignal(domainSocketPath(domain_.identifier), DomainControlOp::SignalWorkingSet);
}

QCoro::Task<void> DomainHandle::signalErrorResolved() const {
    return sendSignal(domainSocketPath(domain_.identifier), DomainControlOp::SignalErrorResolved);
}

QCoro::Task<void> DomainHandle::configure(const DriveSettings& settings) const {
    return sendSettings(domainSocketPath(domain_.identifier), domainControlSettingsFields(settings));
}

QCoro::Task<SyncReport> DomainHandle::syncState() const {
    // Copied before the first await, because the handle may not outlive it and nothing below may
    // use its members.
    const QString socket = domainSocketPath(domain_.identifier);
    const QString identifier = domain_.identifier;
    std::optional<QJsonObject> reply;
    try {
        reply = co_await sendDomainControlRequest(socket, DomainControlOp::Status);
    } catch (const Error&) {
        // Not running: its journal on disk still says what it owes the server.
    }
    if (reply) {
        // No "sync": nothing owed.
        const QJsonValue sync = reply->value(QStringLiteral("sync"));
        // Three cases: no "sync" field means an empty report, an object is parsed, and anything
        // else counts as unreadable.
        const std::optional<SyncReport> report =
            sync.isUndefined() ? std::optional<SyncReport>(SyncReport())
                               : (sync.isObject() ? SyncReport::fromJson(sync.toObject()) : std::nullopt);
        // Thrown outside the try above, so a process that answers nonsense is reported and not
        // mistaken for one that is not running.
        if (!report) {
            throw Error(
                ErrorDomain::kProcess, ProcessCode::kDomainRefused,
                QStringLiteral("Laufwerksprozess meldet einen unverständlichen Stand der Übertragungen."));
        }
        SyncReport result = *report;
        co_return result;
    }
    SyncReport journal = readUnsentEditsJournal(unsentEditsJournalPath(identifier));
    co_return journal;
}

QCoro::Task<QString> DomainHandle::userVisibleRootPath() const {
    return knownRootPath(userVisibleRootPath_);
}

QString DomainHandle::temporaryDirectory() const {
    const QString path = domainTemporaryDirectory(domain_.identifier);
    // mkpath succeeds for an existing folder too, and the permissions are set again at each call,
    // so a folder that had become wider is narrowed back to its owner.
    if (!QDir().mkpath(path) ||
        !QFile::setPermissions(path,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        throw Error(ErrorDomain::kPosix, EACCES,
                    QStringLiteral("Temporärer Ordner %1 nicht anzulegen").arg(path));
    }
    return path;
}

// ---- FileProviderManager ---------------------------------------------------------------------------------

namespace {

Error invalidIdentifier(const QString& identifier) {
    return Error(ErrorDomain::kPosix, EINVAL,
                 QStringLiteral("Ungültige Domain-Kennung „%1“").arg(identifier));
}

Error notRegistered(const QString& identifier) {
    return Error(ErrorDomain::kFileProvider, kNoSuchItem,
                 QStringLiteral("Die Domain „%1“ ist nicht registriert.").arg(identifier));
}

QString defaultExecutable() {
    // The environment variable goes before the program next to the application; both are used only
    // when the options name no executable.
    const QString fromEnvironment = qEnvironmentVariable("KESTRUNE_FILEPROVIDER_EXECUTABLE");
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    return QCoreApplication::applicationDirPath() + QStringLiteral("/kestrune-fileprovider");
}

}  // namespace

// Main-thread only. Lets the mutating operations (add, remove, start, restart) run one after another, so
// that none sees a domain half-changed by another across an await.
class OperationGate : public QObject {
    Q_OBJECT

public:
    QCoro::Task<void> acquire() {
        // One `released` wakes all waiters. The first to resume sets `busy_`; the others find it
        // set and wait again, which is why this is a loop and not a single check.
        while (busy_) {
            co_await qCoro(this, &OperationGate::released);
        }
        busy_ = true;
    }
    void release() {
        busy_ = false;
        // Queued, so that waiters do not run inside the releasing operation's clean-up.
        QTimer::singleShot(0, this, [this] {
            // Between the release and this queued call another operation may have taken the gate.
            // The waiters then stay asleep until that one releases it.
            if (!busy_) {
                emit released();
            }
        });
    }

signals:
    void released();

private:
    bool busy_ = false;
};

namespace {
// Releases the gate on every way out of an operation, including exceptions. Create it directly
// after `acquire` returns: earlier, it would release a gate held by someone else.
struct GateHold {
    QPointer<OperationGate> gate;  // gone when the manager went away during an await
    ~GateHold() {
        if (gate) {
            gate->release();
        }
    }
};
}  // namespace

// Main-thread only. What the manager knows about one registered domain.
struct DomainState {
    RegisteredDomain entry;
    // Owned by the manager as its QObject parent. Null before the first launch and after the
    // process object has been deleted.
    QPointer<DomainProcess> process;
    QTimer restartTimer;
    // The wait before the next restart; `stateFor` sets it to restartDelay and `scheduleRestart`
    // doubles it.
    std::chrono::milliseconds nextDelay{0};
    // Clock time of the last launch in seconds, while the options count in milliseconds.
    double startedAt = 0;
    bool stopping = false;  // stopped on purpose: an exit is not a crash
    // Set by `removeDomain` and the manager's destructor. It tells coroutines that still hold this
    // state to leave the domain alone.
    bool removed = false;
};

struct FileProviderManager::Private {
    FileProviderManager* q = nullptr;
    FileProviderManagerOptions options;
    std::optional<DomainRegistry> registry;
    // Not owned; it must outlive the manager.
    const Clock* clock = nullptr;
    OperationGate gate;
    // Shared pointers, so that a suspended coroutine keeps its state valid after the domain has
    // been erased from the map.
    std::map<QString, std::shared_ptr<DomainState>> states;

    QString socketPath(const DomainState& state) const {
        return domainSocketPath(state.entry.domain.identifier);
    }

    // Finds or creates the state for an entry. The entry is replaced on each call, so a changed
    // name or mount path takes effect while the process and back-off are kept.
    std::shared_ptr<DomainState> stateFor(const RegisteredDomain& entry) {
        std::shared_ptr<DomainState>& state = states[entry.domain.identifier];
        if (!state) {
            state = std::make_shared<DomainState>();
            state->nextDelay = options.restartDelay;
            state->restartTimer.setSingleShot(true);
            // The timer is a member of the state; capturing a shared pointer in its handler would
            // make the state keep itself alive.
            std::weak_ptr<DomainState> weak = state;
            QObject::connect(&state->restartTimer, &QTimer::timeout, q, [this, weak] {
                if (const auto alive = weak.lock()) {
                    restart(alive);
                }
            });
        }
        state->entry = entry;
        return state;
    }

    // A process that survived its application (or answers on the socket for another reason) is asked to
    // stop, and a mount left by a crashed process is removed, so the new process starts on clean ground.
    QCoro::Task<void> clearLeftovers(std::shared_ptr<DomainState> state) {
        const QString socket = socketPath(*state);
        // The socket file stands for a possible earlier process; without one there is nobody to
        // ask.
        if (QFileInfo::exists(socket)) {
            try {
                co_await sendDomainControlRequest(socket, DomainControlOp::Stop, options.stopTimeout);
                QElapsedTimer waited;
                waited.start();
                // The reply comes before the process is gone, so this polls until the socket file
                // disappears. The wait is bounded by stopTimeout, after which the launch goes on
                // regardless.
                while (QFileInfo::exists(socket) && waited.elapsed() < options.stopTimeout.count()) {
                    co_await QCoro::sleepFor(50ms);
                }
            } catch (const Error&) {
                // Nobody listens: a socket file of a crashed process, which the new one replaces.
            }
        }
        co_await platform::unmountFuse(state->entry.mountPath, options.stopTimeout);
    }

    // Starts the domain's process. The gate is held and no process of the domain runs.
    QCoro::Task<void> launch(std::shared_ptr<DomainState> state) {
        QPointer<FileProviderManager> alive(q);
        co_await clearLeftovers(state);
        // The manager or the domain may have gone during the await. `alive` has to be tested
        // before any member is used, as this object dies with the manager.
        if (!alive || state->removed) {
            co_return;
        }
        const RegisteredDomain& entry = state->entry;
        if (!QDir().mkpath(entry.mountPath)) {
            throw Error(ErrorDomain::kPosix, EACCES,
                        QStringLiteral("Ordner %1 nicht anzulegen").arg(entry.mountPath));
        }
        // Must come after the old mount is gone and before the new one exists: files written into
        // the bare folder would otherwise be hidden beneath the mount.
        if (const std::optional<QString> moved =
                moveAsideStrayContents(entry.mountPath, clock->nowDateTime())) {
            log::error(
                "Im Laufwerksordner lag, was nie übertragen wurde (geschrieben, als kein Laufwerk "
                "eingehängt war); es liegt jetzt in %s",
                qUtf8Printable(*moved));
        }
        QStringList arguments{QStringLiteral("--domain"),       entry.domain.identifier,
                              QStringLiteral("--display-name"), entry.domain.displayName,
                              QStringLiteral("--mount"),        entry.mountPath};
        if (options.driveSettings) {
            // Asked at every start, so that a restarted drive holds its uploads from its first moment.
            arguments << options.driveSettings().arguments();
        }
        // The constructor throws when the program cannot be started. Nothing in `state` has
        // changed by then, so the caller can simply schedule another try.
        auto* process = new DomainProcess(options.providerExecutable, arguments, q);
        if (state->process) {
            state->process->deleteLater();
        }
        state->process = process;
        state->startedAt = clock->now();
        // Cleared so that an exit from now on counts as a crash again. A restart still pending
        // from earlier is cancelled, since it would find this process already running.
        state->stopping = false;
        state->restartTimer.stop();
        std::weak_ptr<DomainState> weak = state;
        // A child that ends before this connect is not missed: its exit is noticed from the event
        // loop, which does not run in between. `process` is captured to recognise a late signal
        // from a replaced process.
        QObject::connect(process, &DomainProcess::exited, q, [this, weak, process](int waitStatus) {
            if (const auto alive = weak.lock()) {
                exited(alive, process, waitStatus);
            }
        });
        log::info("Laufwerksprozess %s gestartet: %s", qUtf8Printable(entry.domain.identifier),
                  qUtf8Printable(QStringLiteral("pid %1").arg(process->pid())));
        emit q->domainProcessStarted(entry.domain.identifier, process->pid());
    }

    void exited(const std::shared_ptr<DomainState>& state, DomainProcess* process, int waitStatus) {
        const QString& id = state->entry.domain.identifier;
        // Announced for every exit, intended or not; the checks below decide only about the
        // restart.
        emit q->domainProcessExited(id, process->pid(), waitStatus);
        if (state->process != process || state->stopping || state->removed) {
            return;
        }
        const double ran = clock->now() - state->startedAt;
        // A process that ran for at least stableRun has earned a fresh start: its next crash waits
        // restartDelay again and not the doubled value.
        if (ran * 1000.0 >= double(options.stableRun.count())) {
            state->nextDelay = options.restartDelay;
        }
        scheduleRestart(*state, DomainProcess::describeWaitStatus(waitStatus));
    }

    void scheduleRestart(DomainState& state, const QString& why) {
        const std::chrono::milliseconds delay = state.nextDelay;
        // The current delay is used and the doubled one kept for next time. With a restartDelay of
        // 1 s and a maxRestartDelay of 60 s the waits are 1, 2, 4, 8, 16, 32 and then 60 s.
        state.nextDelay = std::min(options.maxRestartDelay, state.nextDelay * 2);
        log::error("Laufwerksprozess %s: %s", qUtf8Printable(state.entry.domain.identifier),
                   qUtf8Printable(QStringLiteral("%1 – Neustart in %2 ms").arg(why).arg(delay.count())));
        state.restartTimer.start(delay);
    }

    // Supervision: brings a crashed process back. Failures are logged and retried with the back-off.
    QCoro::Task<void> restart(std::shared_ptr<DomainState> state) {
        QPointer<FileProviderManager> alive(q);
        co_await gate.acquire();
        GateHold hold{&gate};
        // Checked after the gate is held, because the operation waited for may have started,
        // stopped or removed the domain in the meantime.
        if (state->removed || state->stopping || (state->process && state->process->isRunning())) {
            co_return;
        }
        try {
            co_await launch(state);
        } catch (...) {
            // `alive` comes first: when the manager is gone, neither this object nor its options
            // may be touched.
            if (alive && !state->removed) {
                scheduleRestart(*state, currentExceptionAsError(std::current_exception()).description());
            }
        }
    }

    // At application start: every registered domain's process, without waiting for the mounts.
    QCoro::Task<void> startAll() {
        QPointer<FileProviderManager> alive(q);
        co_await gate.acquire();
        GateHold hold{&gate};
        QList<RegisteredDomain> list;
        try {
            // An unreadable registry starts nothing; it is logged here because nobody awaits the
            // result.
            list = registry->load();
        } catch (const Error& error) {
            log::error("Domains starten: %s", qUtf8Printable(error.description()));
            co_return;
        }
        for (const RegisteredDomain& entry : list) {
            // The launch in the previous round may have outlasted the manager. `list` is a local
            // copy, so the loop itself stays valid.
            if (!alive) {
                co_return;
            }
            const std::shared_ptr<DomainState> state = stateFor(entry);
            if (state->process && state->process->isRunning()) {
                continue;
            }
            try {
                co_await launch(state);
            } catch (...) {
                // A domain that fails to start goes to its own restart timer, and the loop carries
                // on with the next one.
                if (alive && !state->removed) {
                    scheduleRestart(*state, currentExceptionAsError(std::current_exception()).description());
                }
            }
        }
    }

    // Waits until the domain's process reports its mount. Throws Error when it ends first or takes too long.
    QCoro::Task<void> waitUntilMounted(std::shared_ptr<DomainState> state) {
        QElapsedTimer elapsed;
        elapsed.start();
        const QString& id = state->entry.domain.identifier;
        for (;;) {
            // Looked at in each round, so a process that dies early fails at once and does not use
            // up startTimeout. Its exit also schedules a restart, so supervision goes on although
            // the caller gets an error.
            if (!state->process || !state->process->isRunning()) {
                throw Error(ErrorDomain::kProcess, ProcessCode::kDomainUnreachable,
                            QStringLiteral("Laufwerksprozess für „%1“ hat sich beendet (%2).")
                                .arg(id, state->process
                                             ? DomainProcess::describeWaitStatus(state->process->waitStatus())
                                             : QStringLiteral("nicht gestartet")));
            }
            // Each request gets what is left of startTimeout but at most 2 s: with 500 ms
            // remaining it may take 500 ms, so one silent request cannot overrun the limit by
            // much.
            const auto remaining = options.startTimeout - std::chrono::milliseconds(elapsed.elapsed());
            if (remaining <= 0ms) {
                throw Error(ErrorDomain::kProcess, ProcessCode::kDomainTimedOut,
                            QStringLiteral("Laufwerk „%1“ wurde nicht rechtzeitig eingebunden.")
                                .arg(state->entry.domain.displayName));
            }
            try {
                const QJsonObject status =
                    co_await sendDomainControlRequest(socketPath(*state), DomainControlOp::Status,
                                                      std::min<std::chrono::milliseconds>(remaining, 2s));
                // A reply without "mounted" reads as false, so it leads to another round.
                if (status.value(QLatin1String("mounted")).toBool()) {
                    co_return;
                }
            } catch (const Error&) {
                // Not listening yet.
            }
            co_await QCoro::sleepFor(100ms);
        }
    }

    // Ends the domain's process on purpose: stop request, then SIGTERM, then SIGKILL, each given
    // stopTimeout; then makes sure nothing stays mounted. Throws Error when a mount stays.
    QCoro::Task<void> stop(std::shared_ptr<DomainState> state) {
        // Set before the first await, so that an exit during the stop is not taken for a crash. It
        // stays set until the next `launch`.
        state->stopping = true;
        state->restartTimer.stop();
        // A QPointer, since the process object can be deleted during any of the awaits below; it
        // is tested again after them.
        QPointer<DomainProcess> process = state->process;
        if (process && process->isRunning()) {
            try {
                co_await sendDomainControlRequest(socketPath(*state), DomainControlOp::Stop,
                                                  options.stopTimeout);
            } catch (const Error&) {
                // Not reachable: the signals below end it.
            }
            // Each round waits first and signals afterwards. With a stopTimeout of 5 s, SIGTERM
            // goes out 5 s after the stop request has returned or failed, SIGKILL at 10 s, an
            // abort of the connection follows at 15 s, and the error at 20 s.
            for (const int sig : {SIGTERM, SIGKILL}) {
                if (!process) {
                    break;
                }
                const bool ended = co_await process->waitForExit(options.stopTimeout);
                if (ended || !process) {
                    break;
                }
                process->sendSignal(sig);
            }
            if (process) {
                // Killed, but one of its threads waits in the kernel on its own mount: only an aborted
                // connection lets it end.
                const bool ended = co_await process->waitForExit(options.stopTimeout);
                if (!ended && platform::abortFuseConnection(state->entry.mountPath) && process) {
                    co_await process->waitForExit(options.stopTimeout);
                }
            }
            // Thrown before the unmount below, so the mount of a process that is still alive is
            // left to it.
            if (process && process->isRunning()) {
                throw Error(ErrorDomain::kProcess, ProcessCode::kDomainStuck,
                            QStringLiteral("Laufwerksprozess für „%1“ endet nicht.")
                                .arg(state->entry.domain.identifier));
            }
        }
        // Also runs when there was no process, which covers a mount left behind by a crashed one.
        co_await platform::unmountFuse(state->entry.mountPath, options.stopTimeout);
    }
};

FileProviderManager::FileProviderManager(FileProviderManagerOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>()) {
    // Set before anything else uses `d`: the timers and signal connections made later take `q` as
    // their context.
    d->q = this;
    d->options = std::move(options);
    if (d->options.providerExecutable.isEmpty()) {
        d->options.providerExecutable = defaultExecutable();
    }
    if (d->options.mountBase.isEmpty()) {
        d->options.mountBase = QDir::homePath();
    }
    if (d->options.registryPath.isEmpty()) {
        d->options.registryPath = domainRegistryPath();
    }
    // An optional, because the path is settled only after the defaults above have been filled in.
    d->registry.emplace(d->options.registryPath);
    d->clock = d->options.clock ? d->options.clock : &Clock::system();
}

FileProviderManager::~FileProviderManager() {
    // Each running process gets SIGTERM (it unmounts its drive) and is reaped in the background.
    for (auto& [id, state] : d->states) {
        // Marked before the delete, so that a coroutine resuming later sees the domain as gone.
        // The processes are deleted here and not left to QObject's child clean-up, which would run
        // after `d` has been destroyed.
        state->removed = true;
        state->restartTimer.stop();
        delete state->process.data();
    }
}

QCoro::Task<void> FileProviderManager::stopAll() {
    co_await d->gate.acquire();
    GateHold hold{&d->gate};
    // The shared pointers are copied first, so the loop holds no iterator into `states` across an
    // await.
    std::vector<std::shared_ptr<DomainState>> running;
    for (const auto& [id, state] : d->states) {
        running.push_back(state);
    }
    for (const std::shared_ptr<DomainState>& state : running) {
        try {
            // A drive that will not stop is logged and the rest are still stopped. The registry is
            // not touched, so the domains come back with the next `startRegisteredDomains`.
            co_await d->stop(state);
        } catch (...) {
            log::error("Laufwerk beenden: %s",
                       qUtf8Printable(currentExceptionAsError(std::current_exception()).description()));
        }
        QDir().rmdir(state->entry.mountPath);  // only when empty: never anything of the user's
    }
}

QCoro::Task<QList<Domain>> FileProviderManager::domains() {
    QList<Domain> result;
    // Read from the file at each call and without the gate; a save replaces the file as a whole,
    // so this sees the list before or after a change. A load error reaches the awaiting caller.
    for (const RegisteredDomain& entry : d->registry->load()) {
        result.append(entry.domain);
    }
    co_return result;
}

QCoro::Task<void> FileProviderManager::addDomain(Domain domain) {
    // Checked before anything else, as the identifier goes into socket and folder paths.
    if (!isValidDomainIdentifier(domain.identifier)) {
        throw invalidIdentifier(domain.identifier);
    }
    co_await d->gate.acquire();
    GateHold hold{&d->gate};

    // Tested before the registry is changed, so a missing program does not leave a new entry
    // behind.
    if (!QFileInfo(d->options.providerExecutable).isExecutable()) {
        throw Error(ErrorDomain::kProcess, ProcessCode::kDomainProgramMissing,
                    QStringLiteral("Laufwerksprozess %1 fehlt oder ist nicht ausführbar.")
                        .arg(d->options.providerExecutable));
    }
    QList<RegisteredDomain> list = d->registry->load();
    const auto it = std::find_if(list.begin(), list.end(), [&](const RegisteredDomain& entry) {
        return entry.domain.identifier == domain.identifier;
    });
    // The domain's own folder is left out, so a renamed domain is not kept from a path by its own
    // old entry.
    QStringList taken;
    for (const RegisteredDomain& entry : list) {
        if (entry.domain.identifier != domain.identifier) {
            taken.append(entry.mountPath);
        }
    }

    std::shared_ptr<DomainState> state;
    // Three cases: a new domain, a known one under the same name, and a known one under a new
    // name. Those that leave this block go on to launch and wait for the mount.
    if (it == list.end()) {
        RegisteredDomain entry{
            domain, chooseMountPath(d->options.mountBase, domain.displayName, domain.identifier, taken)};
        list.append(entry);
        // Saved before the launch, so a failed start leaves the domain registered. Adding it again
        // under the same name then takes the next branch and tries once more.
        d->registry->save(list);
        state = d->stateFor(entry);
    } else if (it->domain.displayName == domain.displayName) {
        state = d->stateFor(*it);
        // Already running: there is nothing to launch, but the caller is still promised a mounted
        // drive.
        if (state->process && state->process->isRunning()) {
            co_await d->waitUntilMounted(state);
            co_return;
        }
    } else {
        // A new name moves the drive to a folder of that name.
        state = d->stateFor(*it);
        // Stopped before the registry changes: if this throws, the old name and folder stay on
        // record and still match the mount.
        co_await d->stop(state);
        const QString oldMount = it->mountPath;
        it->domain.displayName = domain.displayName;
        it->mountPath = chooseMountPath(d->options.mountBase, domain.displayName, domain.identifier, taken);
        d->registry->save(list);
        // `launch` takes the name and mount path from the state, so without this it would start
        // the drive in the old folder.
        state->entry = *it;
        if (oldMount != it->mountPath) {
            QDir().rmdir(oldMount);  // only when empty
        }
    }
    co_await d->launch(state);
    co_await d->waitUntilMounted(state);
}

// Stops the drive, deletes its local copies and only then takes it off the registry. If a step
// before the save throws, the domain is still registered and the removal can be repeated.
QCoro::Task<void> FileProviderManager::removeDomain(Domain domain) {
    // Matters most here, because the identifier leads to a folder that is deleted with all its
    // contents.
    if (!isValidDomainIdentifier(domain.identifier)) {
        throw invalidIdentifier(domain.identifier);
    }
    co_await d->gate.acquire();
    GateHold hold{&d->gate};

    QList<RegisteredDomain> list = d->registry->load();
    const auto it = std::find_if(list.begin(), list.end(), [&](const RegisteredDomain& entry) {
        return entry.domain.identifier == domain.identifier;
    });
    if (it == list.end()) {
        throw notRegistered(domain.identifier);
    }
    // Creates a state if the domain was never started in this run, so that `stop` can still clear
    // a leftover mount.
    const std::shared_ptr<DomainState> state = d->stateFor(*it);
    co_await d->stop(state);

    QDir().rmdir(it->mountPath);  // only when empty: never anything of the user's
    const QString cache = domainCacheDirectory(domain.identifier);
    // Must follow the stop, as a running drive could still be using these files. A folder that
    // does not exist counts as removed.
    if (!QDir(cache).removeRecursively()) {
        throw Error(ErrorDomain::kPosix, EIO,
                    QStringLiteral("Lokale Kopien in %1 nicht zu löschen").arg(cache));
    }
    list.erase(it);
    d->registry->save(list);
    // A restart may be waiting at the gate with its own pointer to this state; the flag makes it
    // give up once the gate is free.
    state->removed = true;
    if (state->process) {
        state->process->deleteLater();
    }
    d->states.erase(domain.identifier);
    log::info("Domain entfernt: %s", qUtf8Printable(domain.identifier));
}

std::optional<DomainHandle> FileProviderManager::managerForDomain(const Domain& domain) const {
    try {
        for (const RegisteredDomain& entry : d->registry->load()) {
            if (entry.domain.identifier == domain.identifier) {
                // Built from the registry's entry and not from the argument, so the handle carries
                // the saved display name even if the caller's is outdated.
                return DomainHandle(entry.domain, entry.mountPath);
            }
        }
    } catch (const Error& error) {
        log::error("Domain-Verzeichnis: %s", qUtf8Printable(error.description()));
    }
    // Returned both for an unregistered domain and for an unreadable registry; only the log tells
    // them apart.
    return std::nullopt;
}

void FileProviderManager::startRegisteredDomains() {
    // The task is dropped on purpose: QCoro starts it at the call and it runs on detached. Load
    // and launch errors are handled inside, as no caller could receive them.
    d->startAll();
}

// Returns 0 for an unknown domain and for one whose process is not running at the moment, for
// example while it waits for a restart.
qint64 FileProviderManager::processId(const QString& identifier) const {
    const auto it = d->states.find(identifier);
    if (it == d->states.end() || !it->second->process || !it->second->process->isRunning()) {
        return 0;
    }
    return it->second->process->pid();
}

}  // namespace kestrune::fp

#include "FileProviderManager.moc"
