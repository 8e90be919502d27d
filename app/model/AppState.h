#pragma once

#include <QString>

namespace kestrune {

// Any thread, not shared. The connection state shown in the tray: a case and, for offline and needsLogin,
// the message shown after the warning sign; signedOut carries one only when signing out went wrong. Equal
// when case and message are equal.
class AppState {
public:
    enum class Kind { offline, needsLogin, signedOut, connected };

    static AppState offline(QString message) { return AppState(Kind::offline, std::move(message)); }
    static AppState needsLogin(QString message) { return AppState(Kind::needsLogin, std::move(message)); }
    static AppState signedOut(QString message = {}) { return AppState(Kind::signedOut, std::move(message)); }
    static AppState connected() { return AppState(Kind::connected, {}); }

    Kind kind() const { return kind_; }
    // Empty for connected, and for signedOut unless signing out failed in part.
    const QString& message() const { return message_; }
    bool isConnected() const { return kind_ == Kind::connected; }

    friend bool operator==(const AppState& a, const AppState& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    AppState(Kind kind, QString message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    QString message_;
};

}  // namespace kestrune
