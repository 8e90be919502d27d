#pragma once

#include <QObject>
#include <QString>

namespace kestrune::desktop {

// Main-thread only. Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). Sending never blocks and never fails loudly: without a
// session bus or a notification service the message is logged instead, so a headless session loses nothing
// but the bubble.
class Notifications : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    explicit Notifications(QString appName = QStringLiteral("Kestrune"),
                           QString icon = QStringLiteral("kestrune"), QObject* parent = nullptr);

    // Shows `title` with `body` (plain text; the few characters the markup of some servers reads are
    // escaped). A later notification replaces the previous one of this object.
    void notify(const QString& title, const QString& body);

private:
    void send(const QString& title, const QString& escapedBody, const QString& text);

    QString appName_;
    QString icon_;
    uint lastId_ = 0;
};

}  // namespace kestrune::desktop
