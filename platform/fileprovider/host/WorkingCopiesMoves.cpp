// Moves over another item, journaled so that the two server calls they take are finished after a kill.
#include "platform/fileprovider/host/WorkingCopies.h"

#include "platform/fileprovider/host/detail/JournalStatement.h"
#include "platform/log/Log.h"

#include <QFile>

#include <algorithm>

namespace kestrune::fp::host {

void WorkingCopies::loadMoves() {
    sqlite::Statement rows =
        db_->prepare("SELECT key, identifier, parent, name, replaced FROM moves ORDER BY key");
    while (rows.step()) {
        Move move;
        move.key = rows.integer(0);
        move.identifier = rows.text(1);
        move.parentIdentifier = rows.text(2);
        move.name = rows.text(3);
        move.replaced = rows.isNull(4) ? QString() : rows.text(4);
        moves_[move.key] = move;
        nextMoveKey_ = std::max(nextMoveKey_, move.key + 1);
    }
}

qint64 WorkingCopies::recordMove(const Move& move) {
    // As for edits: a key is never used twice in one run.
    sqlite::Statement statement =
        db_->prepare("INSERT INTO moves (key, identifier, parent, name, replaced) VALUES (?, ?, ?, ?, ?)");
    statement.bind(1, nextMoveKey_);
    statement.bind(2, move.identifier);
    statement.bind(3, move.parentIdentifier);
    statement.bind(4, move.name);
    if (move.replaced.isEmpty()) {
        statement.bindNull(5);
    } else {
        statement.bind(5, move.replaced);
    }
    statement.step();
    const qint64 key = nextMoveKey_++;
    Move& stored = moves_[key];
    stored = move;
    stored.key = key;
    return key;
}

void WorkingCopies::finishMove(qint64 key) {
    if (!moves_.erase(key)) {
        return;
    }
    try {
        sqlite::Statement statement = db_->prepare("DELETE FROM moves WHERE key = ?");
        statement.bind(1, key);
        statement.step();
    } catch (const Error& error) {
        // Left in the journal, the move is made again at the next start, where it changes nothing.
        log::error("%s", qUtf8Printable(error.description()));
    }
}

std::vector<WorkingCopies::Move*> WorkingCopies::moves() {
    std::vector<Move*> result;
    for (auto& [key, move] : moves_) {
        result.push_back(&move);
    }
    return result;
}

WorkingCopies::Move* WorkingCopies::findMove(qint64 key) {
    auto it = moves_.find(key);
    return it == moves_.end() ? nullptr : &it->second;
}

// The edit is of the file the move replaces: the replaced item, or a new file at the move's place.
bool WorkingCopies::replacedBy(const Edit& edit, const Move& move) {
    return edit.identifier.isEmpty()
               ? edit.parentIdentifier == move.parentIdentifier && edit.name == move.name
               : !move.replaced.isEmpty() && edit.identifier == move.replaced;
}

bool WorkingCopies::waitsForMove(const Edit& edit) const {
    return std::any_of(moves_.begin(), moves_.end(), [&](const auto& entry) {
        const Move& move = entry.second;
        return (!edit.identifier.isEmpty() && edit.identifier == move.identifier) || replacedBy(edit, move);
    });
}

void WorkingCopies::discardReplacedBy(const Move& move) {
    std::vector<qint64> obsolete;
    for (const auto& [key, edit] : edits_) {
        if (replacedBy(edit, move) && !edit.running && edit.ino == 0) {
            obsolete.push_back(key);
        }
    }
    for (const qint64 key : obsolete) {
        const QString copy = edits_[key].copyPath;
        discard(key, "überschrieben");
        QFile::remove(copy);
    }
}

}  // namespace kestrune::fp::host
