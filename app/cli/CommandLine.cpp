/*
 * Turns the program's arguments into one command, runs it and gives back an exit code, or nothing
 * when there are no arguments. runCommand first checks the arguments, then asks an instance
 * already running in the session to do the work, and builds the application and the model here
 * when none answers. Commands that run here are coroutines launched from the event loop; they end
 * it with their exit code, while `run` stays in it until a signal or a quit request. Both ways of
 * ending `run` meet in quitAfterShutdown, which shuts the model down before leaving the loop.
 * Results go to standard output and errors to standard error.
 */
#include "CommandLine.h"

#include "app/model/AppModel.h"
#include "app/model/DisplayName.h"
#include "app/model/InstanceRequests.h"
#include "app/model/StatusTexts.h"
#include "app/updater/UpdateManifest.h"
#include "app/updater/UpdateSettings.h"
#include "app/updater/Updater.h"
#include "base/Async.h"
#include "base/Error.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/tls/ExtraCa.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QJsonObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <termios.h>
#include <unistd.h>
#include <QCoro/QCoroSignal>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace kestrune::cli {
namespace {

// The text is passed as an argument of "%s" and not as the format, so a percent sign in a server's
// or user's text is printed as it stands. The flush makes each line visible at once when the
// output is a pipe or a file, which stdio would otherwise buffer.
void printLine(FILE* stream, const QString& text) {
    std::fprintf(stream, "%s\n", qUtf8Printable(text));
    std::fflush(stream);
}

// Prints a running instance's answer: its lines, or its error. False when it answered with an error.
bool printInstanceReply(const QJsonObject& reply) {
    const instance::InstanceReply answer = instance::readInstanceReply(reply);
    if (!answer.ok) {
        printLine(stderr, answer.error);
        return false;
    }
    // Lines are printed just for a good answer; on an error the function has returned before this,
    // so lines that came with the error are dropped.
    for (const QString& line : answer.lines) {
        printLine(stdout, line);
    }
    return true;
}

// Reads one line from standard input without echoing it when that is a terminal. Only the line break
// ends the password; everything before it, blanks included, is part of it.
std::optional<QString> readPassword() {
    // With piped input there is no prompt and the terminal settings stay untouched, so a script
    // sees nothing of this on standard error.
    const bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    // Only a state that was read is put back: restoring the zeroed one would leave the terminal raw.
    bool silenced = false;
    if (terminal) {
        std::fprintf(stderr, "Passwort: ");
        std::fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios silent = saved;
            // Clearing ECHO alone leaves the terminal in its line mode: backspace still works and
            // input arrives with the Enter key.
            silent.c_lflag &= ~tcflag_t(ECHO);
            silenced = tcsetattr(STDIN_FILENO, TCSANOW, &silent) == 0;
        }
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (silenced) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    if (terminal) {
        // The Enter key was not echoed either, so without this line break the next output would
        // continue behind the prompt.
        std::fprintf(stderr, "\n");
    }
    // Nothing is returned only when the input ended before a single character. A bare line break
    // gives an empty password, and a last line without a line break still counts.
    if (!got && line.empty()) {
        return std::nullopt;
    }
    // getline removes the "\n" but leaves the "\r" of a Windows line end: "abc\r\n" arrives as
    // "abc\r" and becomes "abc". One "\r" at most is removed.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return QString::fromStdString(line);
}

// Waits until the tasks the model started (drive signals, opening the folder) have ended.
QCoro::Task<void> settle(AppModel& model) {
    // The count is read again after each signal, so tasks started in the meantime are waited for
    // as well. With nothing running it returns without waiting for a signal.
    while (model.runningTasks() > 0) {
        co_await qCoro(&model, &AppModel::tasksFinished);
    }
}

// Shows the drive's folder on standard output where the tray app would open the file manager: a command
// line has no desktop to open it on.
class FolderPrinter : public QObject {
    Q_OBJECT
public Q_SLOTS:
    // Called by its name "open" through QDesktopServices, so it has to stay a slot of a Q_OBJECT
    // class, and renaming it means changing the string in runCommand too.
    void open(const QUrl& url) { printLine(stdout, QStringLiteral("Laufwerk: ") + url.toLocalFile()); }
};

// Holds no password: that comes from readPassword and travels beside this struct.
struct LoginArguments {
    QString server;
    QString user;
};

// Nothing and a message on standard error when the arguments are not exactly --server and --user.
std::optional<LoginArguments> parseLogin(const QStringList& args) {
    LoginArguments parsed;
    bool haveServer = false;
    bool haveUser = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString name = args[i];
        QString value;
        bool inlineValue = false;
        // Splits at the first "=", so "--server=host?a=b" gives the name "--server" and the value
        // "host?a=b". inlineValue is kept apart from the value because "--user=" has an empty
        // value that is nevertheless given; without the flag the next argument would be swallowed.
        if (const qsizetype eq = name.indexOf(u'='); name.startsWith(QLatin1String("--")) && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            inlineValue = true;
        }
        // Tested after the split, so "--password=x" is refused like "--password x". The message
        // does not repeat the argument, which keeps the password out of the output.
        if (name == QLatin1String("--password")) {
            printLine(stderr,
                      QStringLiteral("Das Passwort wird nur über die Standardeingabe gelesen, nie als "
                                     "Argument."));
            return std::nullopt;
        }
        if (name != QLatin1String("--server") && name != QLatin1String("--user")) {
            printLine(stderr, QStringLiteral("Unbekanntes Argument: ") + args[i]);
            return std::nullopt;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                printLine(stderr, QStringLiteral("Wert fehlt für ") + name);
                return std::nullopt;
            }
            // Steps over the value, so that the loop goes on with the argument behind it. The
            // value is taken as it stands.
            value = args[++i];
        }
        // An option given twice is no error: the last value wins.
        if (name == QLatin1String("--server")) {
            parsed.server = value;
            haveServer = true;
        } else {
            parsed.user = value;
            haveUser = true;
        }
    }
    if (!haveServer || !haveUser) {
        printLine(stderr, QStringLiteral("Aufruf: kestrune login --server URL --user NAME"));
        return std::nullopt;
    }
    return parsed;
}

// The arguments and the password are taken by value because they must live in the coroutine's
// frame across its suspensions. The model is a reference and has to outlive the task.
QCoro::Task<int> loginCommand(AppModel& model, LoginArguments args, QString password) {
    std::optional<QString> failure;
    try {
        co_await model.login(args.server, args.user, password);
    } catch (...) {
        // Only the text is kept here, since C++ does not allow co_await inside a catch block. That
        // way settle also runs after a failed login, and the error is printed when the model's
        // tasks have ended.
        failure = currentExceptionAsError(std::current_exception()).description();
    }
    co_await settle(model);
    if (failure) {
        printLine(stderr, *failure);
        co_return 1;
    }
    // Read after settle, so the line shows the state the started tasks have led to. The account is
    // dereferenced without a test: this point is reached only when login did not throw.
    printLine(stdout, texts::statusLine(model.state(), displayName(*model.account())));
    printLine(stdout, QStringLiteral("Angemeldet als ") + model.account()->username);
    co_return 0;
}

// Without a running instance nothing is mounted or connected: say so, and what is stored.
QCoro::Task<int> statusCommand(AppModel& model) {
    // runCommand gets here after no instance has answered. Both results are 1 because `status`
    // promises 0 only for a mounted and connected drive, even when an account is stored.
    const bool stored = co_await model.loadAccount();
    printLine(stdout, QStringLiteral("Kestrune läuft nicht."));
    if (!stored) {
        printLine(stdout, texts::statusLine(model.state(), QString()));
        co_return 1;
    }
    const Account& account = *model.account();
    printLine(stdout, QStringLiteral("Angemeldet als ") + account.username + QStringLiteral(" (") +
                          account.server + QStringLiteral("); das Laufwerk ist nicht eingebunden."));
    co_return 1;
}

// Built like loginCommand: a refusal arrives as an exception, is kept as text, and is reported
// after settle with exit code 1.
QCoro::Task<int> logoutCommand(AppModel& model, bool force) {
    std::optional<QString> refused;
    try {
        co_await model.signOut(force);
    } catch (...) {
        refused = currentExceptionAsError(std::current_exception()).description();
    }
    co_await settle(model);
    if (refused) {
        printLine(stderr, *refused);
        co_return 1;
    }
    printLine(stdout, texts::kSignedOut);
    co_return 0;
}

// Returns as soon as the model has been started; the event loop of runCommand then keeps the
// process alive.
void runHeadless(AppModel& model) {
    model.showLogin = [] {
        printLine(stderr,
                  QStringLiteral("Nicht angemeldet: bitte mit »kestrune login --server URL --user NAME« "
                                 "anmelden."));
    };
    // Each probe assigns the state again; the terminal hears only of changes.
    auto printed = std::make_shared<QString>();
    // Connected before start, so that the first state is reported too. The last printed line is
    // held by a shared pointer because the lambda lives on after this function has returned.
    QObject::connect(&model, &AppModel::stateChanged, &model, [&model, printed] {
        const std::optional<Account>& account = model.account();
        const QString line = texts::statusLine(model.state(), account ? displayName(*account) : QString());
        if (line != *printed) {
            *printed = line;
            printLine(stdout, line);
        }
    });
    // The signal handling and the quit model are in place before start, so a Ctrl+C during the
    // start already goes through the model's shutdown.
    quitOnTerminationSignals();
    setQuitModel(&model);
    model.start();
}

// Runs `command` on the event loop and leaves the loop with its result.
void finishWith(QCoro::Task<int> (*command)(AppModel&), AppModel& model) {
    // The lambda captures nothing and takes parameters instead: a coroutine's parameters are
    // copied into its frame, whereas captures belong to the lambda object, which is gone after
    // this statement while the coroutine may still be suspended.
    launch([](QCoro::Task<int> (*run)(AppModel&), AppModel* m) -> QCoro::Task<void> {
        const int code = co_await run(*m);
        QCoreApplication::exit(code);
    }(command, &model));
}

// `kestrune update --check|--install`: the tray's update commands for machines without a tray. The command
// line does not relaunch anything: a headless Kestrune is restarted by whoever started it.
QCoro::Task<int> updateCommand(bool install) {
    updater::UpdaterOptions options;
    options.relaunch = false;
    // Does nothing, as this process ends by itself with the exit code returned below.
    options.terminate = [] {};
    updater::Updater updater(options);
    const QString current = updater.currentVersion();
    try {
        const std::optional<UpdateManifest> manifest = co_await updater.fetchManifest();
        // No manifest and a version that is not newer are treated alike, as being up to date, with
        // exit code 0. `--check` also returns 0 when an update exists, so a script has to read the
        // text to tell the two apart.
        if (!manifest || !isNewer(manifest->version, current)) {
            printLine(stdout, QStringLiteral("Kestrune ist aktuell (") + current + QStringLiteral(")."));
            co_return 0;
        }
        if (!install) {
            printLine(stdout, QStringLiteral("Update auf ") + manifest->version +
                                  QStringLiteral(" verfügbar: »kestrune update --install« installiert es."));
            co_return 0;
        }
        const UpdateManifest release = *manifest;
        co_await updater.installUpdate(release);
        printLine(stdout, QStringLiteral("Update auf ") + release.version +
                              QStringLiteral(" installiert. Kestrune bitte neu starten."));
        co_return 0;
    } catch (...) {
        printLine(stderr, currentExceptionAsError(std::current_exception()).description());
    }
    co_return 1;
}

// Needs neither the model nor a display, hence the plain QCoreApplication. It must be the only
// application object of the process, so runCommand returns right after this call.
int runUpdate(int argc, char** argv, bool install) {
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Kestrune"));
    tls::installExtraCaFromEnvironment();
    // QCoreApplication::exit has no effect before exec has started. An update check that finished
    // without suspending would otherwise leave exec waiting for good.
    QTimer::singleShot(0, &app, [install] {
        launch([](bool inst) -> QCoro::Task<void> {
            const int code = co_await updateCommand(inst);
            QCoreApplication::exit(code);
        }(install));
    });
    return app.exec();
}

// Hands a login or logout to the instance already running in this session, so that the drive it supervises
// is the one that changes and its tray shows the change at once. Nothing when no instance runs.
std::optional<int> forwardToRunningInstance(const QJsonObject& request) {
    std::optional<QJsonObject> reply;
    try {
        // A sign-in waits for the server and the drive; the running instance bounds those itself.
        reply = desktop::SingleInstance::ask(desktop::SingleInstance::defaultFolder(), request,
                                             std::chrono::minutes(5));
    } catch (...) {
        // A failed request is a final result and not "no instance": returning nothing here would
        // make the caller run the command locally, beside an instance that may well exist.
        printLine(stderr, currentExceptionAsError(std::current_exception()).description());
        return 1;
    }
    if (!reply) {
        return std::nullopt;
    }
    if (!printInstanceReply(*reply)) {
        return 1;
    }
    return 0;
}

// `kestrune config [KEY an|aus]` as a request (the arguments are checked already).
QJsonObject configRequest(const QStringList& args) {
    // Without arguments the request carries the command alone, which asks for the settings to be
    // shown; key and value are sent together or not at all.
    QJsonObject request{{QStringLiteral("command"), QStringLiteral("config")}};
    if (args.size() == 2) {
        request.insert(QStringLiteral("key"), args[0]);
        request.insert(QStringLiteral("value"), args[1]);
    }
    return request;
}

// Why a second `run --no-tray` does not start, from what the running instance says it is.
QString alreadyRunningText() {
    // Only the wording depends on this. If the instance gives no answer or the request fails, the
    // text for a running instance without a tray is used.
    bool tray = false;
    try {
        const std::optional<QJsonObject> reply = desktop::SingleInstance::ask(
            desktop::SingleInstance::defaultFolder(),
            QJsonObject{{QStringLiteral("command"), QStringLiteral("hello")}}, std::chrono::seconds(10));
        tray = reply && reply->value(QStringLiteral("tray")).toBool();
    } catch (...) {
    }
    return tray ? QStringLiteral(
                      "Kestrune läuft in dieser Sitzung bereits mit Symbol im Infobereich; "
                      "»kestrune run --no-tray« startet nicht daneben.")
                : QStringLiteral(
                      "Kestrune läuft in dieser Sitzung bereits (»kestrune run --no-tray«); "
                      "ein zweites startet nicht.");
}

// `kestrune quit`: asks the running instance to end and waits until it has (its drive unmounted), so that
// what comes next in a script finds it gone.
int quitRunningInstance() {
    const QString folder = desktop::SingleInstance::defaultFolder();
    std::optional<QJsonObject> reply;
    try {
        reply = desktop::SingleInstance::ask(folder,
                                             QJsonObject{{QStringLiteral("command"), QStringLiteral("quit")}},
                                             std::chrono::seconds(10));
    } catch (...) {
        printLine(stderr, currentExceptionAsError(std::current_exception()).description());
        return 1;
    }
    if (!reply) {
        // Nothing to end is a success, so a script may call `kestrune quit` without checking
        // first.
        printLine(stdout, QStringLiteral("Kestrune läuft nicht."));
        return 0;
    }
    if (!printInstanceReply(*reply)) {
        return 1;
    }
    // Stopping the drive is bounded by the manager's stop time-outs; a minute covers all of them.
    for (int i = 0; i < 600; ++i) {
        std::optional<QJsonObject> still;
        try {
            still = desktop::SingleInstance::ask(
                folder, QJsonObject{{QStringLiteral("command"), QStringLiteral("hello")}},
                std::chrono::seconds(2));
        } catch (...) {
        }
        if (!still) {
            printLine(stdout, QStringLiteral("Kestrune ist beendet."));
            return 0;
        }
        // Blocks the thread, which is fine as no event loop runs in this command. 600 rounds of
        // 100 ms add up to 60 s of pauses; the time spent in the requests comes on top.
        QThread::msleep(100);
    }
    printLine(stderr, QStringLiteral("Kestrune hat sich nicht innerhalb einer Minute beendet."));
    return 1;
}

bool hasDisplay() {
    // A variable that is set but empty counts as missing.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

namespace {

// Index 0 is the end that is read in the event loop, index 1 the end the signal handler writes to.
// Both are -1 until quitOnTerminationSignals has created the pipe.
int signalPipe[2] = {-1, -1};
// Does not own the model. It becomes null by itself when the model is destroyed, and
// quitAfterShutdown then leaves the loop directly.
QPointer<AppModel> quitModel;
bool quitting = false;

// A signal can interrupt the program anywhere, so the handler may call just the few functions
// POSIX allows there; write is one of them, Qt's are not. The byte only wakes the notifier, its
// value means nothing.
void onTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

}  // namespace

void quitOnTerminationSignals() {
    // The pipe has to exist before the handlers are installed, as they write to it. If it cannot
    // be created, the signals keep the action they had.
    if (pipe(signalPipe) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Needs a running application object, which also owns the notifier. This moves the reaction to
    // the signal into the event loop, where Qt code may run again.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char drained[16];
        // The bytes must be taken out, or the notifier would fire again and again. One read covers
        // up to 16 signals: after 20 of them it takes 16, fires once more for the other 4, and
        // quitAfterShutdown ignores that second call.
        [[maybe_unused]] const ssize_t got = read(signalPipe[0], drained, sizeof drained);
        quitAfterShutdown();
    });
}

void setQuitModel(AppModel* model) {
    quitModel = model;
}

void quitAfterShutdown() {
    // Set once and never reset, so a second Ctrl+C, or a quit request during the shutdown, does
    // not start another shutdown.
    if (quitting) {
        return;
    }
    quitting = true;
    if (!quitModel) {
        QCoreApplication::quit();
        return;
    }
    // The loop is left after the shutdown has been awaited. Quitting earlier would stop the loop
    // the shutdown's coroutine needs to continue.
    launch([](QPointer<AppModel> model) -> QCoro::Task<void> {
        co_await model->shutdown();
        QCoreApplication::quit();
    }(quitModel));
}

const char* usage() {
    return "Kestrune – das Laufwerk des Firmenservers\n"
           "\n"
           "Aufruf:\n"
           "  kestrune                                   Symbol im Infobereich (Tray) mit Menü; läuft es\n"
           "                                             schon, kommt sein Anmeldefenster nach vorn\n"
           "  kestrune login --server URL --user NAME    anmelden; das Passwort wird von der "
           "Standardeingabe\n"
           "                                             gelesen (eine Zeile), nie als Argument\n"
           "  kestrune status                            ob Kestrune läuft, das Laufwerk eingebunden und "
           "der\n"
           "                                             Server verbunden ist (Rückgabewert 0 nur dann)\n"
           "  kestrune logout [--force]                  abmelden: Laufwerk entfernen, Anmeldedaten "
           "löschen;\n"
           "                                             mit noch nicht übertragenen Änderungen nur mit "
           "--force\n"
           "  kestrune run --no-tray                     ohne Tray laufen: Laufwerk einbinden, regelmäßig\n"
           "                                             aktualisieren und prüfen, bis SIGINT/SIGTERM\n"
           "  kestrune quit                              das laufende Kestrune beenden (Tunnel-Namen und\n"
           "                                             Laufwerk werden zurückgenommen)\n"
           "  kestrune config                            die Einstellungen zeigen\n"
           "  kestrune config autostart an|aus           beim Anmelden am Desktop starten (Vorgabe: an)\n"
           "  kestrune config lesezeichen an|aus         Lesezeichen des Laufwerks im Dateimanager\n"
           "                                             (Vorgabe: aus)\n"
           "  kestrune config pause an|aus               Hochladen anhalten: Änderungen bleiben lokal\n"
           "                                             gespeichert und gehen erst mit »aus« zum Server\n"
           "  kestrune config cache MB                   Speicher für lokale Kopien (z. B. 2048 oder 2GB;\n"
           "                                             Vorgabe: 10240 MB)\n"
           "  kestrune update --check                    nach einem Update suchen\n"
           "  kestrune update --install                  ein verfügbares Update prüfen und installieren\n"
           "                                             (danach Kestrune neu starten)\n"
           "  kestrune --version                         die Version\n"
           "  kestrune --help                            diese Hilfe\n"
           "\n"
           "Beispiel:\n"
           "  printf '%s\\n' \"$PASSWORT\" | kestrune login --server kestrune.firma.de --user anna\n"
           "  kestrune run --no-tray\n"
           "\n"
           "Fehler werden auf der Standardfehlerausgabe gemeldet; der Rückgabewert ist dann 1\n"
           "(2 bei falschem Aufruf).\n";
}

// An empty result means that no command was given and leaves the next step to the caller.
// Otherwise the process should end with the returned code: 0, 1 for a failure, 2 for a wrong call.
std::optional<int> runCommand(int argc, char** argv, const ModelProvider& modelProvider) {
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        args << QString::fromLocal8Bit(argv[i]);
    }
    if (args.isEmpty()) {
        return std::nullopt;
    }
    const QString command = args.takeFirst();
    if (command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help")) {
        // Printed with fputs because the example in the text contains "%s", which printf would
        // take as a format.
        std::fputs(usage(), stdout);
        return 0;
    }
    if (command == QLatin1String("--version")) {
        printLine(stdout,
                  QStringLiteral("Kestrune ") + updater::UpdateSettings::fromBuild().currentVersion());
        return 0;
    }

    std::optional<LoginArguments> login;
    std::optional<QString> password;
    bool force = false;
    if (command == QLatin1String("login")) {
        login = parseLogin(args);
        if (!login) {
            return 2;
        }
        // Read after the arguments have been checked, so a wrong call fails without asking for a
        // password first.
        password = readPassword();
        if (!password) {
            printLine(stderr, QStringLiteral("Kein Passwort auf der Standardeingabe."));
            return 2;
        }
    } else if (command == QLatin1String("update")) {
        if (args != QStringList{QStringLiteral("--check")} &&
            args != QStringList{QStringLiteral("--install")}) {
            printLine(stderr, QStringLiteral("Aufruf: kestrune update --check | --install"));
            return 2;
        }
        // Leaves before an instance is asked or the model is built; an update therefore runs in
        // this process even while Kestrune is running.
        return runUpdate(argc, argv, args.first() == QLatin1String("--install"));
    } else if (command == QLatin1String("run")) {
        if (args != QStringList{QStringLiteral("--no-tray")}) {
            printLine(stderr, QStringLiteral("Aufruf: kestrune run --no-tray"));
            return 2;
        }
    } else if (command == QLatin1String("config")) {
        // Accepts exactly one key with one value: "pause an" and "cache 2048" pass, "pause" alone
        // and "pause 1" end with 2. No arguments at all are allowed too and show the settings.
        const bool known = args.size() == 2 &&
                           (((args[0] == QLatin1String("autostart") ||
                              args[0] == QLatin1String("lesezeichen") || args[0] == QLatin1String("pause")) &&
                             (args[1] == QLatin1String("an") || args[1] == QLatin1String("aus"))) ||
                            (args[0] == QLatin1String("cache") && instance::parseCacheLimit(args[1])));
        if (!args.isEmpty() && !known) {
            printLine(stderr, QStringLiteral("Aufruf: kestrune config [autostart|lesezeichen|pause an|aus] "
                                             "[cache MB]"));
            return 2;
        }
    } else if (command == QLatin1String("logout") && args == QStringList{QStringLiteral("--force")}) {
        force = true;
    } else if (command != QLatin1String("status") && command != QLatin1String("logout") &&
               command != QLatin1String("quit")) {
        printLine(stderr, QStringLiteral("Unbekannter Befehl: ") + command);
        printLine(stderr, QStringLiteral("»kestrune --help« zeigt die Befehle."));
        return 2;
    } else if (!args.isEmpty()) {
        printLine(stderr, QStringLiteral("Unbekanntes Argument: ") + args.first());
        return 2;
    }

    if (command == QLatin1String("quit")) {
        return quitRunningInstance();
    }
    if (command == QLatin1String("status")) {
        // The running instance knows what is mounted and connected; without one nothing is.
        std::optional<QJsonObject> reply;
        try {
            reply = desktop::SingleInstance::ask(
                desktop::SingleInstance::defaultFolder(),
                QJsonObject{{QStringLiteral("command"), QStringLiteral("status")}}, std::chrono::seconds(30));
        } catch (...) {
            printLine(stderr, currentExceptionAsError(std::current_exception()).description());
            return 1;
        }
        if (reply) {
            if (!printInstanceReply(*reply)) {
                return 1;
            }
            // Both must be true for 0; a drive that is mounted while the server is unreachable
            // gives 1. A field absent from the answer reads as false.
            return reply->value(QStringLiteral("connected")).toBool() &&
                           reply->value(QStringLiteral("mounted")).toBool()
                       ? 0
                       : 1;
        }
    }
    // With Kestrune running in this session, signing in or out happens there: it owns the drive.
    if (command == QLatin1String("login")) {
        if (const std::optional<int> code =
                forwardToRunningInstance(QJsonObject{{QStringLiteral("command"), QStringLiteral("login")},
                                                     {QStringLiteral("server"), login->server},
                                                     {QStringLiteral("user"), login->user},
                                                     {QStringLiteral("password"), *password}})) {
            return *code;
        }
    } else if (command == QLatin1String("config")) {
        if (const std::optional<int> code = forwardToRunningInstance(configRequest(args))) {
            return *code;
        }
    } else if (command == QLatin1String("logout")) {
        if (const std::optional<int> code = forwardToRunningInstance(QJsonObject{
                {QStringLiteral("command"), QStringLiteral("logout")}, {QStringLiteral("force"), force}})) {
            return *code;
        }
    }

    // The workspace needs a GUI application object; without a display it renders nowhere.
    if (!hasDisplay() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Has to be set before QGuiApplication is constructed, as that is when Qt chooses its
        // platform plugin. A value the user has set is left alone.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Kestrune"));
    tls::installExtraCaFromEnvironment();
    // `run --no-tray` is the session's instance: a second one, or one beside the tray, would run a second
    // supervisor of the same drive.
    std::unique_ptr<desktop::SingleInstance> instance;
    if (command == QLatin1String("run")) {
        instance = std::make_unique<desktop::SingleInstance>();
        bool claimed = false;
        try {
            // Claimed before the model is requested below, so a process that loses never touches
            // the drive. The callback asks modelProvider at each request, which requires the
            // provider to hand out the same model each time.
            claimed = instance->claim([modelProvider](QJsonObject request) {
                instance::InstanceRole headless;
                headless.quit = [] { quitAfterShutdown(); };
                return instance::serveInstanceRequest(modelProvider(), headless, std::move(request));
            });
        } catch (...) {
            printLine(stderr, currentExceptionAsError(std::current_exception()).description());
            return 1;
        }
        if (!claimed) {
            printLine(stderr, alreadyRunningText());
            return 1;
        }
    }
    // Requested after the application object exists and the instance is claimed; both must stay in
    // this order.
    AppModel& model = modelProvider();
    FolderPrinter folderPrinter;
    // The handler is referred to, not owned, so folderPrinter has to live until the handler is
    // removed after the loop.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &folderPrinter, "open");

    // Commands start once the loop runs: one that ends at once must find a loop to leave.
    QTimer::singleShot(0, &app, [&] {
        if (command == QLatin1String("login")) {
            // The arguments are copied into the coroutine's frame by its parameters. The outer
            // lambda may capture by reference, since it runs inside app.exec while this function's
            // variables still exist.
            launch([](AppModel* m, LoginArguments a, QString pw) -> QCoro::Task<void> {
                const int code = co_await loginCommand(*m, std::move(a), std::move(pw));
                QCoreApplication::exit(code);
            }(&model, *login, *password));
        } else if (command == QLatin1String("status")) {
            finishWith(&statusCommand, model);
        } else if (command == QLatin1String("config")) {
            const QJsonObject configuration = configRequest(args);
            launch([](AppModel* m, QJsonObject request) -> QCoro::Task<void> {
                // Without a running instance the settings are changed here; the autostart entry needs to
                // know whether someone is signed in.
                co_await m->loadAccount();
                const instance::InstanceRole role{};
                const QJsonObject reply =
                    co_await instance::serveInstanceRequest(*m, role, std::move(request));
                const instance::InstanceReply answer = instance::readInstanceReply(reply);
                // Unlike printInstanceReply, this prints the lines even when the answer is an
                // error, and then the error.
                for (const QString& line : answer.lines) {
                    printLine(stdout, line);
                }
                if (!answer.ok) {
                    printLine(stderr, answer.error);
                }
                QCoreApplication::exit(answer.ok ? 0 : 1);
            }(&model, configuration));
        } else if (command == QLatin1String("logout")) {
            launch([](AppModel* m, bool withForce) -> QCoro::Task<void> {
                const int code = co_await logoutCommand(*m, withForce);
                QCoreApplication::exit(code);
            }(&model, force));
        } else {
            // Sets no exit code and does not leave the loop: `run` goes on until quitAfterShutdown
            // ends it, which gives 0.
            runHeadless(model);
        }
    });
    const int code = app.exec();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // The claim is held until the loop has ended, and so until the model's shutdown is over.
    // `kestrune quit` in another process relies on this: it polls until the instance no longer
    // answers.
    instance.reset();
    return code;
}

}  // namespace kestrune::cli

#include "CommandLine.moc"
