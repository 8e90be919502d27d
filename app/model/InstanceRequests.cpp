/*
 * Answers the requests a later start sends to the instance already running, and reads those
 * answers on the other side. serveInstanceRequest picks a branch by the command string, acts on
 * the AppModel or the role's callbacks and wraps the outcome with okReply or errorReply;
 * readInstanceReply turns such an object back into plain fields. Both ends must use the same field
 * names, since a missing one reads as false or empty. Exceptions from signing in, signing out and
 * changing settings become error replies.
 */
#include "app/model/InstanceRequests.h"

#include "app/model/AppModel.h"
#include "app/model/DisplayName.h"
#include "app/model/StatusTexts.h"
#include "base/Error.h"
#include "platform/mounts/MountTable.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTimer>

namespace kestrune::instance {
namespace {

QJsonObject okReply(const QStringList& lines) {
    return QJsonObject{{QStringLiteral("ok"), true},
                       {QStringLiteral("lines"), QJsonArray::fromStringList(lines)}};
}

QJsonObject errorReply(const QString& text) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

}  // namespace

// "2 GB" loses its suffix, the second trim leaves "2", and 2 * 1024 gives 2048; "512" and "512 mb"
// both give 512. A suffix without a number, a fraction or other text fails the conversion and
// yields nothing.
std::optional<qint64> parseCacheLimit(const QString& text) {
    QString number = text.trimmed();
    qint64 unit = 1;
    if (number.endsWith(QLatin1String("GB"), Qt::CaseInsensitive)) {
        unit = 1024;
        number.chop(2);
    } else if (number.endsWith(QLatin1String("MB"), Qt::CaseInsensitive)) {
        number.chop(2);
    }
    bool ok = false;
    const qint64 value = number.trimmed().toLongLong(&ok);
    // Beyond a few million nothing is meant; the model names the range that is allowed.
    if (!ok || value < 0 || value > (qint64(1) << 40)) {
        return std::nullopt;
    }
    return value * unit;
}

// The role and the request are taken by value so that they stay valid while the coroutine is
// suspended; the model is a reference and must outlive the task.
QCoro::Task<QJsonObject> serveInstanceRequest(AppModel& model, InstanceRole role, QJsonObject request) {
    const QString command = request.value(QStringLiteral("command")).toString();
    if (command == QLatin1String("hello")) {
        co_return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("tray"), role.tray}};
    }
    if (command == QLatin1String("show")) {
        // Both are needed: the callback is what brings a window forward, and an instance without a
        // tray refuses even if one is set.
        if (!role.tray || !role.show) {
            co_return errorReply(QStringLiteral(
                "Kestrune läuft in dieser Sitzung bereits ohne Tray (»kestrune run --no-tray«)."));
        }
        role.show();
        co_return okReply(
            {model.account()
                 ? QStringLiteral("Kestrune läuft bereits; sein Fenster ist jetzt im Vordergrund.")
                 : QStringLiteral("Kestrune läuft bereits; das Anmeldefenster ist jetzt im Vordergrund.")});
    }
    if (command == QLatin1String("quit")) {
        if (role.quit) {
            // A zero timer fires on a later turn of the event loop, so the reply below is returned
            // before the instance begins to end.
            QTimer::singleShot(0, qApp, role.quit);
        }
        co_return okReply({QStringLiteral("Kestrune wird beendet.")});
    }
    if (command == QLatin1String("status")) {
        QStringList lines;
        // A copy, because the model's account may change while the awaits below are suspended; the
        // lines then speak of one account throughout. The state is read afresh at each use.
        const std::optional<Account> account = model.account();
        lines << texts::statusLine(model.state(), account ? displayName(*account) : QString());
        bool mounted = false;
        if (account) {
            lines << QStringLiteral("Angemeldet als ") + account->username + QStringLiteral(" (") +
                         account->server + u')';
            const std::optional<QString> folder = co_await model.refreshDriveFolder();
            // Knowing the folder is not enough: it must also appear in the mount table. Without an
            // account this stays false.
            mounted = folder && platform::findMount(*folder).has_value();
            lines << (mounted ? QStringLiteral("Laufwerk eingebunden: ") + *folder
                              : QStringLiteral("Das Laufwerk ist nicht eingebunden."));
            const AppModel::SyncSummary sync = co_await model.refreshSync();
            if (const QString line = texts::syncLine(sync, model.state()); !line.isEmpty()) {
                lines << line;
            }
            if (const QString offline = texts::offlineLine(sync); !offline.isEmpty()) {
                lines << offline;
            }
            for (const ConflictNotices::Conflict& conflict : model.drive().conflicts().recent()) {
                lines << ConflictNotices::line(conflict);
            }
        }
        QJsonObject reply = okReply(lines);
        // Combines the account copied at the start with the state as it is after the refreshes, so
        // it can differ from the first status line.
        reply.insert(QStringLiteral("connected"), bool(account) && model.state().isConnected());
        reply.insert(QStringLiteral("mounted"), mounted);
        co_return reply;
    }
    if (command == QLatin1String("login")) {
        const QString server = request.value(QStringLiteral("server")).toString();
        const QString user = request.value(QStringLiteral("user")).toString();
        const QString password = request.value(QStringLiteral("password")).toString();
        std::optional<QString> failure;
        try {
            co_await model.login(server, user, password);
        } catch (...) {
            failure = currentExceptionAsError(std::current_exception()).description();
        }
        // A login that returns without throwing may still leave no account; the status line then
        // serves as the error text.
        if (failure || !model.account()) {
            co_return errorReply(failure.value_or(texts::statusLine(model.state(), QString())));
        }
        const Account account = *model.account();
        co_return okReply({texts::statusLine(model.state(), displayName(account)),
                           QStringLiteral("Angemeldet als ") + account.username});
    }
    if (command == QLatin1String("logout")) {
        // A missing or non-boolean "force" reads as false, so forcing has to be asked for
        // explicitly.
        const bool force = request.value(QStringLiteral("force")).toBool();
        std::optional<QString> refused;
        try {
            co_await model.signOut(force);
        } catch (...) {
            refused = currentExceptionAsError(std::current_exception()).description();
        }
        if (refused) {
            co_return errorReply(*refused);
        }
        co_return okReply({texts::kSignedOut});
    }
    if (command == QLatin1String("config")) {
        const QString key = request.value(QStringLiteral("key")).toString();
        const QString value = request.value(QStringLiteral("value")).toString();
        const auto onOff = [](bool on) { return on ? QStringLiteral("an") : QStringLiteral("aus"); };
        // Without a key nothing is changed and the current settings are simply listed.
        if (!key.isEmpty()) {
            const bool on = value == QLatin1String("an");
            const bool isSwitch = key == QLatin1String("autostart") || key == QLatin1String("lesezeichen") ||
                                  key == QLatin1String("pause");
            const std::optional<qint64> megabytes = parseCacheLimit(value);
            // Checks the pair before anything is stored: a switch takes exactly "an" or "aus", the
            // cache any text parseCacheLimit accepts. So "pause" with "an" and "cache" with "2 GB"
            // pass, while "pause" with "1", "cache" with "an" and unknown keys are refused.
            if (!(isSwitch && (on || value == QLatin1String("aus"))) &&
                !(key == QLatin1String("cache") && megabytes)) {
                co_return errorReply(QStringLiteral("Unbekannte Einstellung: ") + key + u' ' + value);
            }
            if (key == QLatin1String("cache")) {
                try {
                    model.setCacheLimitMb(*megabytes);
                } catch (...) {
                    co_return errorReply(currentExceptionAsError(std::current_exception()).description());
                }
            }
            // Kept apart from the cache because the error text differs: Session, for one, writes
            // the autostart setting before it touches the login item, so a failure there leaves
            // the new value saved. A cache request matches none of these branches and passes
            // through.
            try {
                if (key == QLatin1String("autostart")) {
                    model.setAutostartEnabled(on);
                } else if (key == QLatin1String("lesezeichen")) {
                    model.setBookmarkEnabled(on);
                } else if (key == QLatin1String("pause")) {
                    model.setUploadsPaused(on);
                }
            } catch (...) {
                co_return errorReply(QStringLiteral("Gespeichert, aber nicht umgesetzt: ") +
                                     currentExceptionAsError(std::current_exception()).description());
            }
        }
        // Read back from the model rather than echoed from the request, so the caller sees the
        // values that now hold.
        co_return okReply({QStringLiteral("autostart: ") + onOff(model.autostartEnabled()),
                           QStringLiteral("lesezeichen: ") + onOff(model.bookmarkEnabled()),
                           QStringLiteral("pause: ") + onOff(model.uploadsPaused()),
                           QStringLiteral("cache: %1 MB").arg(model.cacheLimitMb())});
    }
    // A request without a command reads as an empty string and ends here too.
    co_return errorReply(QStringLiteral("Unbekannte Anfrage"));
}

InstanceReply readInstanceReply(const QJsonObject& reply) {
    InstanceReply out;
    out.ok = reply.value(QStringLiteral("ok")).toBool();
    for (const QJsonValue& line : reply.value(QStringLiteral("lines")).toArray()) {
        out.lines << line.toString();
    }
    out.error = reply.value(QStringLiteral("error")).toString();
    // Gives a refusal without a text, or an empty object, a message to show, so a failed reply
    // never has an empty error.
    if (!out.ok && out.error.isEmpty()) {
        out.error = QStringLiteral("Das laufende Kestrune hat die Anfrage abgelehnt.");
    }
    return out;
}

}  // namespace kestrune::instance
