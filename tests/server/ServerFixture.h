/*
 * Runs a server over freshly written share files and lets a test reach it from two sides: by HTTP
 * through as() and call(), and on disk through the file helpers. SetUp writes the files first and
 * starts the server last, so they are there from the first request on. A test can thus compare
 * what the server answers with what is stored.
 */
#pragma once

#include "tests/server/HttpsClient.h"
#include "tests/support/TestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace kestrune::test {

// Main-thread only. A started default server with a few files in "Projekte" and "Archiv".
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests rely on these exact 16 bytes, for the listed size and for byte ranges.
        writeFile("Projekte", "Ordner/Datei.docx", "Inhalt der Datei");
        writeFile("Projekte", "Ordner/Unter Ordner/Bericht #1?.txt", "Bericht");
        writeFile("Projekte", "Übersicht.txt", "Grüße");
        writeFile("Archiv", "alt.txt", "alt");
        server.start();
    }

    // Creates missing folders and replaces an existing file. A failed assertion ends only this
    // helper, not the calling test.
    void writeFile(const QString& share, const QString& path, const QByteArray& content) {
        const QString full = server.sharePath(share) + '/' + path;
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    // A file that cannot be opened gives "<missing>", which keeps it apart from an empty one.
    QByteArray readFile(const QString& share, const QString& path) {
        QFile f(server.sharePath(share) + '/' + path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    bool exists(const QString& share, const QString& path) {
        return QFileInfo::exists(server.sharePath(share) + '/' + path);
    }

    RawReply as(const QString& user, const QString& password, const QByteArray& method,
                const QByteArray& target, Headers headers = {}, const QByteArray& body = {}) {
        return authed(server.port(), method, target, user, password, std::move(headers), body);
    }

    // As anna.
    RawReply call(const QByteArray& method, const QByteArray& target, Headers headers = {},
                  const QByteArray& body = {}) {
        return as(TestServer::kUser, TestServer::kPassword, method, target, std::move(headers), body);
    }

    // Without a match, or when the body is not JSON, the result is an empty object, whose size
    // then reads as 0.
    static QJsonObject itemNamed(const QByteArray& listing, const QString& name) {
        for (const auto& v : QJsonDocument::fromJson(listing).object().value("items").toArray()) {
            if (v.toObject().value("name").toString() == name) {
                return v.toObject();
            }
        }
        return {};
    }

    TestServer server;
};

}  // namespace kestrune::test
