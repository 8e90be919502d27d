#pragma once

#include <QObject>

namespace kestrune::credentials {

// Main-thread only. Reports that items of the user's Secret Service may have changed: any collection's
// ItemCreated, ItemDeleted or ItemChanged on the session bus, and the service itself going or coming (a
// restarted keyring may hold other items). The signals name no key, so every change of any item is reported.
// Without a session bus nothing is ever reported and isWatching() is false.
class CredentialWatch : public QObject {
    Q_OBJECT
public:
    explicit CredentialWatch(QObject* parent = nullptr);
    bool isWatching() const { return watching_; }

signals:
    void changed();

private slots:
    // Takes none of the signal's arguments: a slot naming QDBusObjectPath, a type moc saw only declared, was
    // refused by QtDBus without a word, so nothing was ever watched and the drive read the store per request.
    void itemSignal();

private:
    bool watching_ = false;
};

}  // namespace kestrune::credentials
