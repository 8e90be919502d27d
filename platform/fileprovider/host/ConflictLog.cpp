/*
 * Keeps a list of recent conflicts in memory and mirrors it to a JSON file. The constructor loads
 * what is still recent, and each note() appends an entry, drops expired ones and rewrites the
 * whole file. Reports are built from the list in memory, with the German text generated on each
 * request and not stored. An empty path turns off both loading and saving, and the rest works the
 * same.
 */
#include "platform/fileprovider/host/ConflictLog.h"

#include "platform/log/Log.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace kestrune::fp::host {

namespace {

constexpr double kKeepSeconds = 24 * 3600;

// These words are the stored format as well as the report's. If one is changed, entries already
// written with the old word are skipped at the next load.
QString kindName(ConflictLog::Kind kind) {
    switch (kind) {
        case ConflictLog::Kind::edited:
            return QStringLiteral("edited");
        case ConflictLog::Kind::deleted:
            return QStringLiteral("deleted");
        case ConflictLog::Kind::kept:
            return QStringLiteral("kept");
    }
    return QString();
}

// The inverse of kindName(), found by trying each kind. A new kind must be added to this list too,
// or its entries are written but not read back.
std::optional<ConflictLog::Kind> kindNamed(const QString& name) {
    for (const auto kind : {ConflictLog::Kind::edited, ConflictLog::Kind::deleted, ConflictLog::Kind::kept}) {
        if (kindName(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

}  // namespace

ConflictLog::ConflictLog(QString path, Clock& clock) : path_(std::move(path)), clock_(clock) {
    if (path_.isEmpty()) {
        return;
    }
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    // Content that is not valid JSON, or not an array, gives an empty array here, so the log
    // starts empty instead of failing.
    const QJsonArray stored = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue& value : stored) {
        const QJsonObject object = value.toObject();
        const std::optional<Kind> kind = kindNamed(object.value(QStringLiteral("kind")).toString());
        const QDateTime time =
            QDateTime::fromString(object.value(QStringLiteral("time")).toString(), Qt::ISODate);
        // An entry with an unknown kind or an unreadable time is skipped alone; the others still
        // load. A missing name or copy just becomes an empty string.
        if (!kind || !time.isValid()) {
            continue;
        }
        entries_.push_back(Entry{time.toUTC(), *kind, object.value(QStringLiteral("name")).toString(),
                                 object.value(QStringLiteral("copy")).toString()});
    }
    // Drops what expired while the drive was not running. Only memory changes: the file keeps the
    // old entries until the next note() saves.
    prune();
}

void ConflictLog::note(Kind kind, const QString& name, const QString& copy) {
    Entry entry{clock_.nowDateTime(), kind, name, copy};
    log::info("Konflikt: %s", qUtf8Printable(text(entry)));
    // Appending keeps the list oldest first, the order that recent() and report() pass on without
    // sorting.
    entries_.push_back(std::move(entry));
    prune();
    save();
}

void ConflictLog::prune() {
    // The clock counts in seconds and Qt wants milliseconds: at 1,700,000,000 s the limit is
    // 1,699,913,600,000 ms, exactly 86,400 s earlier. An entry right at the limit stays, as it
    // does in recent().
    const QDateTime oldest =
        QDateTime::fromMSecsSinceEpoch(qint64((clock_.now() - kKeepSeconds) * 1000), Qt::UTC);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.time < oldest; });
}

// Filters again instead of relying on prune(), which runs only at load and in note(): with no new
// conflict, entries would otherwise outlive the 24 hours in the report.
std::vector<ConflictLog::Entry> ConflictLog::recent() const {
    const QDateTime oldest =
        QDateTime::fromMSecsSinceEpoch(qint64((clock_.now() - kKeepSeconds) * 1000), Qt::UTC);
    std::vector<Entry> result;
    for (const Entry& entry : entries_) {
        if (entry.time >= oldest) {
            result.push_back(entry);
        }
    }
    return result;
}

QList<SyncReport::Conflict> ConflictLog::report() const {
    QList<SyncReport::Conflict> list;
    for (const Entry& entry : recent()) {
        list.append(
            SyncReport::Conflict{entry.time, kindName(entry.kind), entry.name, entry.copy, text(entry)});
    }
    return list;
}

void ConflictLog::save() const {
    if (path_.isEmpty()) {
        return;
    }
    QJsonArray list;
    for (const Entry& entry : entries_) {
        list.append(QJsonObject{{QStringLiteral("time"), entry.time.toString(Qt::ISODateWithMs)},
                                {QStringLiteral("kind"), kindName(entry.kind)},
                                {QStringLiteral("name"), entry.name},
                                {QStringLiteral("copy"), entry.copy}});
    }
    // QSaveFile writes to a temporary file and replaces the real one only in commit(), so a failed
    // write leaves the previous list on disk. The entries in memory stay as well, and the next
    // note() tries to save them again.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(list).toJson(QJsonDocument::Compact)) < 0 || !file.commit()) {
        // The list is a courtesy for the status display; the files themselves are safe either way.
        log::error("Konfliktliste %s: %s", qUtf8Printable(path_), qUtf8Printable(file.errorString()));
    }
}

// `copy` is used only for `edited`; the other two kinds have no second file to name.
QString ConflictLog::text(const Entry& entry) {
    const QString name = u'„' + entry.name + u'“';
    switch (entry.kind) {
        case Kind::edited:
            return name +
                   QStringLiteral(
                       " wurde auf dem Server von jemand anderem geändert. Ihre Fassung liegt "
                       "daneben als „") +
                   entry.copy + QStringLiteral("“.");
        case Kind::deleted:
            return name + QStringLiteral(
                              " wurde auf dem Server gelöscht, während Sie die Datei bearbeitet "
                              "haben. Ihre Fassung wurde wieder angelegt.");
        case Kind::kept:
            return name + QStringLiteral(
                              " wurde auf dem Server inzwischen geändert und deshalb nicht gelöscht. "
                              "Die neuere Fassung erscheint wieder im Laufwerk.");
    }
    // Reached only by a value outside the enum; the quoted name alone is still a usable text.
    return name;
}

}  // namespace kestrune::fp::host
