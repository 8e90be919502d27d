#include "platform/fileprovider/host/ConflictName.h"

#include <QRegularExpression>

#include <climits>

namespace kestrune::fp::host {

namespace {

// The stem and the extension (with its dot). Only a short extension without spaces counts: in "Angebot v2.
// Entwurf" the dot is part of the name.
std::pair<QString, QString> splitExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1) {
        return {name, QString()};
    }
    const QString extension = name.mid(dot);
    if (extension.size() > 16 || extension.contains(u' ')) {
        return {name, QString()};
    }
    return {name.left(dot), extension};
}

QString cleanUser(const QString& user) {
    QString clean;
    for (const QChar c : user) {
        if (c != u'/' && c.category() != QChar::Other_Control) {
            clean += c;
        }
    }
    clean = clean.trimmed();
    return clean.isEmpty() ? QStringLiteral("unbekannt") : clean;
}

// Cuts `stem` so that the whole name fits NAME_MAX bytes, without splitting a character.
QString fitted(QString stem, const QString& rest) {
    const qsizetype restBytes = rest.toUtf8().size();
    while (!stem.isEmpty() && stem.toUtf8().size() + restBytes > NAME_MAX) {
        stem.chop(stem.size() >= 2 && stem.at(stem.size() - 1).isLowSurrogate() ? 2 : 1);
    }
    return stem + rest;
}

}  // namespace

QString conflictName(const QString& name, const QString& user, const QDateTime& localTime,
                     const std::function<bool(const QString&)>& taken) {
    auto [stem, extension] = splitExtension(name);
    QString note = QStringLiteral(" (Konflikt ") + cleanUser(user) + u' ' +
                   localTime.toString(QStringLiteral("yyyy-MM-dd HH-mm"));
    int first = 1;
    // A conflict copy that meets a conflict itself (someone made one of the same name) takes the next number
    // rather than a second note.
    static const QRegularExpression copy(
        QStringLiteral("^(.+) (\\(Konflikt .+ \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d)(?: (\\d+))?\\)$"));
    if (const QRegularExpressionMatch match = copy.match(stem); match.hasMatch()) {
        stem = match.captured(1);
        note = u' ' + match.captured(2);
        first = std::max(2, match.captured(3).toInt() + 1);
    }
    for (int number = first;; ++number) {
        const QString counter = number == 1 ? QString() : u' ' + QString::number(number);
        const QString candidate = fitted(stem, note + counter + u')' + extension);
        if (!taken || !taken(candidate)) {
            return candidate;
        }
    }
}

}  // namespace kestrune::fp::host
