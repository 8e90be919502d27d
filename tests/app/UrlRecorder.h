#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace kestrune::test {

// Main-thread only. Takes the place of the desktop's handler for URLs of one scheme (file URLs unless told)
// while it lives, so that opening the drive folder or a web page is seen by the test and starts no program.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    explicit UrlRecorder(QString scheme = QStringLiteral("file")) : scheme_(std::move(scheme)) {
        QDesktopServices::setUrlHandler(scheme_, this, "open");
    }
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(scheme_); }

    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }

private:
    QString scheme_;
};

}  // namespace kestrune::test
