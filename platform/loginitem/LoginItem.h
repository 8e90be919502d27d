#pragma once

#include <QString>

namespace kestrune {

// Any thread, not shared. Starting the application at user login: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<id>.desktop) that runs the given executable without arguments.
class LoginItem {
public:
    LoginItem(QString identifier, QString executablePath);

    // Writes (or rewrites) the entry atomically. Throws Error (Posix domain) when it cannot be written.
    void registerItem() const;
    // Removes the entry; a missing entry is not an error.
    void unregisterItem() const;
    bool isRegistered() const;

    QString entryPath() const;
    // The entry's text, also used by tests to compare what was written.
    QString entryText() const;

    // Quotes one argument of a desktop entry's Exec key (reserved characters in double quotes, the four
    // characters " ` $ \ escaped with a backslash, % doubled).
    static QString quoteExecArgument(const QString& argument);

private:
    QString identifier_;
    QString executablePath_;
};

}  // namespace kestrune
