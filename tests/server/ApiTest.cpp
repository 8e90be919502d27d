// The account, file and tunnel-list endpoints of kestrune-server, as the client uses them.
#include "tests/server/ServerFixture.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSslSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>

namespace kestrune::test {
namespace {

using ApiTest = ServerFixture;

TEST_F(ApiTest, InfoNeedsNoCredentials) {
    const RawReply r = rawRequest(server.port(), "GET", "/api/info");
    ASSERT_EQ(r.status, 200);
    const QJsonObject info = QJsonDocument::fromJson(r.body).object();
    EXPECT_EQ(info.value("name").toString(), "Kestrune Server");
    EXPECT_EQ(info.value("version").toString(), "1.0.0");
    EXPECT_EQ(info.value("licensedTo").toString(), "Muster GmbH");
}

// Uses a TestServer of its own because the configuration has to be changed before start().
TEST(ApiInfo, ProductKeysThatAreNotConfiguredAreLeftOut) {
    TestServer server;
    // Replaces the whole product object, so name and licensedTo are gone from it. The reply is
    // compared as a whole object below, which also catches a key sent with an empty or default
    // value.
    server.config()["product"] = QJsonObject{{"version", "2.0"}};
    server.start();
    const RawReply r = rawRequest(server.port(), "GET", "/api/info");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object(), (QJsonObject{{"version", "2.0"}}));
}

TEST_F(ApiTest, CredentialsAreCheckedOnEveryEndpointButInfo) {
    // Each case runs against three targets. In the last case the credentials are 14 bytes, so the
    // final Base64 group carries two bytes in three characters and leaves two bits over. The
    // proper third character is c (28, binary 011100); d (29, binary 011101) differs only in those
    // spare bits, so a lenient decoder would accept it as the right password.
    struct Case {
        const char* what;
        QByteArray authorization;  // empty: no header
        int status;
    } cases[] = {
        {"no header", {}, 401},
        {"wrong password", basicAuth("anna", "falsch"), 401},
        {"unknown user", basicAuth("carla", "anna-pw"), 401},
        {"password of another user", basicAuth("anna", "bernd-pw"), 401},
        {"password as prefix", basicAuth("anna", "anna-pw-x"), 401},
        {"not Base64", "Basic ***", 401},
        {"no colon", "Basic " + QByteArray("anna").toBase64(), 401},
        {"other scheme", "Bearer abc", 401},
        {"right credentials", basicAuth("anna", "anna-pw"), 200},
        {"scheme in lower case", "basic " + QByteArray("anna:anna-pw").toBase64(), 200},
        {"padded", "Basic " + QByteArray("bernd:bernd-pw").toBase64(), 200},
        // The same bytes with a bit set that the padding drops: Base64 has one spelling per byte string.
        {"stray bits before the padding", "Basic YmVybmQ6YmVybmQtcHd=", 401},
    };
    for (const auto& c : cases) {
        // The file target lists a share that both anna and bernd may read; otherwise the cases
        // that expect 200 would get 403 for one of them.
        for (const QByteArray target : {"/api/shares", "/api/files/Projekte/", "/api/tunnels"}) {
            Headers h;
            if (!c.authorization.isEmpty()) {
                h.append({"Authorization", c.authorization});
            }
            const RawReply r = rawRequest(server.port(), "GET", target, h);
            EXPECT_EQ(r.status, c.status) << c.what << " " << target.constData();
            // A 401 has to name the scheme to use. Only the start is compared, which leaves the
            // rest of the challenge, such as the realm, open.
            if (c.status == 401) {
                EXPECT_TRUE(r.headers.value("www-authenticate").startsWith("Basic")) << c.what;
            }
        }
    }
}

TEST(ApiAuth, NamesAndPasswordsAreUtf8AndMayContainColons) {
    TestServer server;
    // toArray() returns a copy, so the extended list has to be written back into the configuration
    // before start().
    QJsonArray users = server.config()["users"].toArray();
    users.append(QJsonObject{{"name", "jörg"}, {"password", "pa:ss wörd"}});
    server.config()["users"] = users;
    server.start();
    // Name and password are split at the first colon only: everything after it, further colons and
    // the space included, belongs to the password.
    EXPECT_EQ(authed(server.port(), "GET", "/api/shares", "jörg", "pa:ss wörd").status, 200);
    // The password cut off at its space must fail, which shows that the whole text is compared.
    EXPECT_EQ(authed(server.port(), "GET", "/api/shares", "jörg", "pa:ss").status, 401);
}

TEST_F(ApiTest, SharesListsTheUsersSharesOnly) {
    const RawReply anna = call("GET", "/api/shares");
    ASSERT_EQ(anna.status, 200);
    const QJsonArray list = QJsonDocument::fromJson(anna.body).array();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject().value("name").toString(), "Projekte");
    // Compared as a QJsonValue and not through toBool(), because toBool() also gives false for a
    // key that is absent or has another type.
    EXPECT_EQ(list[0].toObject().value("readOnly"), QJsonValue(false));
    EXPECT_EQ(list[0].toObject().value("description").toString(), "Freigabe Projekte");
    EXPECT_EQ(list[1].toObject().value("name").toString(), "Archiv");
    EXPECT_EQ(list[1].toObject().value("readOnly"), QJsonValue(true));

    // The users differ in one share each: anna has Archiv but not Privat, bernd has Privat but not
    // Archiv. The 403 cases in the tests below build on this split.
    const RawReply bernd = as("bernd", "bernd-pw", "GET", "/api/shares");
    QStringList names;
    for (const auto& v : QJsonDocument::fromJson(bernd.body).array()) {
        names << v.toObject().value("name").toString();
    }
    EXPECT_EQ(names, (QStringList{"Projekte", "Privat"}));
}

TEST_F(ApiTest, ListingDescribesFilesAndFolders) {
    struct stat st {};
    const QString file = server.sharePath("Projekte") + "/Ordner/Datei.docx";
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // The 250000000 nanoseconds are the .250 of the expected text, so the check fails if the
    // server cuts the time to whole seconds.
    timespec times[2] = {{1709285405, 250000000}, {1709285405, 250000000}};  // 2024-03-01T09:30:05.250Z
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);

    // A folder gives the same listing with and without the slash at its end.
    for (const QByteArray target : {"/api/files/Projekte/Ordner", "/api/files/Projekte/Ordner/"}) {
        const RawReply r = call("GET", target);
        ASSERT_EQ(r.status, 200) << target.constData();
        EXPECT_EQ(r.headers.value("content-type"), "application/json");
        const QJsonObject doc = itemNamed(r.body, "Datei.docx");
        EXPECT_EQ(doc.value("type").toString(), "file");
        EXPECT_EQ(doc.value("size").toInteger(), 16);
        EXPECT_EQ(doc.value("modified").toString(), "2024-03-01T09:30:05.250Z");
        const QJsonObject folder = itemNamed(r.body, "Unter Ordner");
        EXPECT_EQ(folder.value("type").toString(), "folder");
        // The folder's time is not set by the test, so only its form is checked: UTC with exactly
        // three digits of milliseconds.
        EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")
                        .match(folder.value("modified").toString())
                        .hasMatch());
    }
    const RawReply root = call("GET", "/api/files/Projekte/");
    ASSERT_EQ(root.status, 200);
    // The size counts bytes, not characters: the five letters of Grüße take seven bytes in UTF-8.
    EXPECT_EQ(itemNamed(root.body, "Übersicht.txt").value("size").toInteger(), QByteArray("Grüße").size());
}

// In the targets %23 and %3F stand for # and ?, which unescaped would end the path and begin a
// fragment or query. %C3%9C is the two-byte UTF-8 form of Ü. The last case shows that a read-only
// share can still be read.
TEST_F(ApiTest, DownloadReturnsTheBytesOfEncodedPaths) {
    struct Case {
        QByteArray target;
        QByteArray content;
    } cases[] = {
        {"/api/files/Projekte/Ordner/Datei.docx", "Inhalt der Datei"},
        {"/api/files/Projekte/Ordner/Unter%20Ordner/Bericht%20%231%3F.txt", "Bericht"},
        {"/api/files/Projekte/%C3%9Cbersicht.txt", "Grüße"},
        {"/api/files/Archiv/alt.txt", "alt"},
    };
    for (const auto& c : cases) {
        const RawReply r = call("GET", c.target);
        EXPECT_EQ(r.status, 200) << c.target.constData();
        EXPECT_EQ(r.body, c.content) << c.target.constData();
    }
}

TEST_F(ApiTest, ReadsAnswerNotFoundAndForbidden) {
    // An unknown share gives 404, while one that exists but is not granted to the user gives 403.
    // Going on beneath a file, as in Datei.docx/mehr, counts as not found and not as a server
    // error.
    struct Case {
        const char* user;
        const char* password;
        QByteArray target;
        int status;
    } cases[] = {
        {"anna", "anna-pw", "/api/files/Projekte/fehlt.txt", 404},
        {"anna", "anna-pw", "/api/files/Projekte/Ordner/Datei.docx/mehr", 404},
        {"anna", "anna-pw", "/api/files/Gibtsnicht/", 404},
        {"anna", "anna-pw", "/api/files/Privat/", 403},
        {"bernd", "bernd-pw", "/api/files/Archiv/alt.txt", 403},
        {"anna", "anna-pw", "/api/nichts", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as(c.user, c.password, "GET", c.target).status, c.status) << c.target.constData();
    }
}

TEST_F(ApiTest, UploadWritesTheFileWithItsModificationDate) {
    // The date is sent in the same form as the listing shows it, and is read back through the
    // listing below, so both directions are covered down to the milliseconds.
    const RawReply created =
        call("PUT", "/api/files/Projekte/Ordner/neu%20%C3%A4.txt",
             {{"Content-Type", "application/octet-stream"}, {"X-Modified-Date", "2024-03-01T09:30:05.250Z"}},
             "neuer Inhalt");
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(readFile("Projekte", "Ordner/neu ä.txt"), "neuer Inhalt");
    const RawReply listing = call("GET", "/api/files/Projekte/Ordner/");
    EXPECT_EQ(itemNamed(listing.body, "neu ä.txt").value("modified").toString(), "2024-03-01T09:30:05.250Z");

    const RawReply replaced = call("PUT", "/api/files/Projekte/Ordner/Datei.docx", {}, "kurz");
    // 204 tells the client that a file was replaced, 201 that a new one was made. The new text is
    // shorter than the old, so leftovers of the old contents would show.
    EXPECT_EQ(replaced.status, 204);
    EXPECT_EQ(readFile("Projekte", "Ordner/Datei.docx"), "kurz");

    // A body of no bytes is a valid upload and makes an empty file.
    const RawReply empty = call("PUT", "/api/files/Projekte/leer.txt", {}, {});
    EXPECT_EQ(empty.status, 201);
    EXPECT_EQ(readFile("Projekte", "leer.txt"), "");

    // Nothing of the uploads' temporary files is left beside them.
    EXPECT_EQ(QDir(server.sharePath("Projekte") + "/Ordner").entryList(QDir::Hidden | QDir::Files).size(), 2);
}

TEST_F(ApiTest, RefusedWritesChangeNothing) {
    // 409 stands for a conflict with what is on disk (the parent folder is missing, or a folder
    // has the name already), 403 for what the share does not allow, 400 for a header that cannot
    // be read and 405 for an unknown method. The share's own root cannot be deleted even where
    // writing is allowed.
    struct Case {
        const char* what;
        QByteArray method;
        QByteArray target;
        Headers headers;
        int status;
    } cases[] = {
        {"upload into a missing folder", "PUT", "/api/files/Projekte/Fehlt/neu.txt", {}, 409},
        {"upload over a folder", "PUT", "/api/files/Projekte/Ordner", {}, 409},
        {"upload to a read-only share", "PUT", "/api/files/Archiv/neu.txt", {}, 403},
        {"upload to a hidden share", "PUT", "/api/files/Privat/neu.txt", {}, 403},
        {"unreadable date",
         "PUT",
         "/api/files/Projekte/Ordner/Datei.docx",
         {{"X-Modified-Date", "gestern"}},
         400},
        {"folder that exists", "POST", "/api/folders/Projekte/Ordner", {}, 409},
        {"folder in a missing folder", "POST", "/api/folders/Projekte/Fehlt/Neu", {}, 409},
        {"folder in a read-only share", "POST", "/api/folders/Archiv/Neu", {}, 403},
        {"delete a missing item", "DELETE", "/api/files/Projekte/fehlt.txt", {}, 404},
        {"delete a share", "DELETE", "/api/files/Projekte/", {}, 403},
        {"delete in a read-only share", "DELETE", "/api/files/Archiv/alt.txt", {}, 403},
        {"wrong method", "PATCH", "/api/files/Projekte/Ordner/Datei.docx", {}, 405},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.target, c.headers, "neu").status, c.status) << c.what;
    }
    // This file was the target of the upload with the unreadable date, so a refused date must not
    // have cost the old contents.
    EXPECT_EQ(readFile("Projekte", "Ordner/Datei.docx"), "Inhalt der Datei");
    EXPECT_EQ(readFile("Archiv", "alt.txt"), "alt");
    // Neither the upload nor the folder request may create the missing parent on the way.
    EXPECT_FALSE(exists("Projekte", "Fehlt"));
    EXPECT_FALSE(exists("Archiv", "neu.txt"));
    EXPECT_FALSE(exists("Privat", "neu.txt"));
}

TEST_F(ApiTest, FoldersAreCreatedAndDeletedRecursively) {
    EXPECT_EQ(call("POST", "/api/folders/Projekte/Neuer%20Ordner").status, 201);
    EXPECT_TRUE(QFileInfo(server.sharePath("Projekte") + "/Neuer Ordner").isDir());

    // Ordner still holds a file and a subfolder here, so its removal shows that the contents go
    // with it and need not be deleted first.
    EXPECT_EQ(call("DELETE", "/api/files/Projekte/Ordner").status, 204);
    EXPECT_FALSE(exists("Projekte", "Ordner"));
    EXPECT_EQ(call("DELETE", "/api/files/Projekte/%C3%9Cbersicht.txt").status, 204);
    EXPECT_FALSE(exists("Projekte", "Übersicht.txt"));
}

TEST_F(ApiTest, MoveRenamesWithinTheShareAndRefusesToOverwrite) {
    // Returns just the status. An empty overwrite argument leaves the header out altogether, which
    // is not the same request as sending F.
    const auto move = [&](const QByteArray& from, const QByteArray& to, const QByteArray& overwrite) {
        Headers h{{"Destination", to}};
        if (!overwrite.isEmpty()) {
            h.append({"Overwrite", overwrite});
        }
        return call("MOVE", from, h).status;
    };
    // Renames go through /webdav/ paths, unlike the uploads and downloads under /api/files/.
    // Destination is percent-encoded in the same way as the request path.
    EXPECT_EQ(move("/webdav/Projekte/Ordner/Datei.docx",
                   "/webdav/Projekte/Ordner/Unter%20Ordner/Neu%20%C3%A4.docx", "F"),
              201);
    EXPECT_EQ(readFile("Projekte", "Ordner/Unter Ordner/Neu ä.docx"), "Inhalt der Datei");
    EXPECT_FALSE(exists("Projekte", "Ordner/Datei.docx"));

    writeFile("Projekte", "a.txt", "A");
    writeFile("Projekte", "b.txt", "B");
    // With Overwrite F an existing target gives 412, and both files have to keep their contents.
    EXPECT_EQ(move("/webdav/Projekte/a.txt", "/webdav/Projekte/b.txt", "F"), 412);
    EXPECT_EQ(readFile("Projekte", "a.txt"), "A");
    EXPECT_EQ(readFile("Projekte", "b.txt"), "B");
    // Destination may also be a full URL, of which the path counts. Replacing an existing target
    // gives 204 where a move to a free name gives 201.
    EXPECT_EQ(move("/webdav/Projekte/a.txt", "https://localhost/webdav/Projekte/b.txt", "T"), 204);
    EXPECT_EQ(readFile("Projekte", "b.txt"), "A");
    EXPECT_FALSE(exists("Projekte", "a.txt"));

    // A whole folder moves with its contents.
    EXPECT_EQ(move("/webdav/Projekte/Ordner", "/webdav/Projekte/Verschoben", "F"), 201);
    EXPECT_EQ(readFile("Projekte", "Verschoben/Unter Ordner/Bericht #1?.txt"), "Bericht");

    // These cases rely on the moves above: b.txt holds A by now, and Ordner is called Verschoben.
    // Each is sent with Overwrite F. Moving a folder into itself has to be refused because it
    // would cut the folder off from the tree.
    struct Case {
        const char* what;
        QByteArray from, to;
        int status;
    } refused[] = {
        {"missing source", "/webdav/Projekte/fehlt.txt", "/webdav/Projekte/x.txt", 404},
        {"other share", "/webdav/Projekte/b.txt", "/webdav/Archiv/b.txt", 403},
        {"into itself", "/webdav/Projekte/Verschoben", "/webdav/Projekte/Verschoben/Innen", 409},
        {"missing target folder", "/webdav/Projekte/b.txt", "/webdav/Projekte/Fehlt/b.txt", 409},
        {"outside /webdav/", "/webdav/Projekte/b.txt", "/api/files/Projekte/c.txt", 400},
        {"escape in the target", "/webdav/Projekte/b.txt", "/webdav/Projekte/%2e%2e/b.txt", 400},
        {"read-only share", "/webdav/Archiv/alt.txt", "/webdav/Archiv/neu.txt", 403},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(move(c.from, c.to, "F"), c.status) << c.what;
    }
    EXPECT_EQ(call("MOVE", "/webdav/Projekte/b.txt").status, 400) << "without Destination";
    // b.txt was the source of five refused moves, the one without Destination included, and has to
    // be where it was.
    EXPECT_EQ(readFile("Projekte", "b.txt"), "A");
}

TEST_F(ApiTest, LockedFilesRefuseChangesButNotReads) {
    // Lock paths begin with the name of the share and are written unescaped, unlike the request
    // targets.
    server.setLocks({"Projekte/Ordner/Datei.docx"});
    // A lock also covers operations that touch the file indirectly: deleting a folder around it,
    // and moving another file onto it. The latter is refused even with Overwrite T.
    struct Case {
        const char* what;
        QByteArray method, target;
        Headers headers;
    } cases[] = {
        {"upload", "PUT", "/api/files/Projekte/Ordner/Datei.docx", {}},
        {"delete", "DELETE", "/api/files/Projekte/Ordner/Datei.docx", {}},
        {"delete the folder around it", "DELETE", "/api/files/Projekte/Ordner", {}},
        {"move it away",
         "MOVE",
         "/webdav/Projekte/Ordner/Datei.docx",
         {{"Destination", "/webdav/Projekte/x.docx"}}},
        {"move onto it",
         "MOVE",
         "/webdav/Projekte/%C3%9Cbersicht.txt",
         {{"Destination", "/webdav/Projekte/Ordner/Datei.docx"}, {"Overwrite", "T"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.target, c.headers, "x").status, 423) << c.what;
    }
    EXPECT_EQ(call("GET", "/api/files/Projekte/Ordner/Datei.docx").status, 200);
    EXPECT_EQ(readFile("Projekte", "Ordner/Datei.docx"), "Inhalt der Datei");

    server.setLocks({});
    // setLocks replaces the whole set, so an empty list releases the file. That the same delete
    // now succeeds shows that the lock alone caused the 423.
    EXPECT_EQ(call("DELETE", "/api/files/Projekte/Ordner/Datei.docx").status, 204);
}

TEST_F(ApiTest, NoRequestPathLeavesItsShare) {
    // Something worth stealing beside the shares, and a link from inside a share to it.
    writeFile("Privat", "geheim.txt", "geheim");
    // The configuration lies in the server's root folder, outside every share, and serves as the
    // target that must stay out of reach.
    const QString outside = server.rootPath() + "/config.json";
    ASSERT_TRUE(QFile::link(outside, server.sharePath("Projekte") + "/link-datei"));
    ASSERT_TRUE(QFile::link(server.rootPath(), server.sharePath("Projekte") + "/link-ordner"));
    ASSERT_TRUE(
        QFile::link(server.sharePath("Projekte") + "/Ordner", server.sharePath("Projekte") + "/innen"));

    // Paths with a wrong form get 400: dot-dot pieces, slashes or backslashes hidden in a piece, a
    // NUL, an incomplete escape. This holds whether the characters are escaped or not. Paths with
    // a proper form that lead outside through a link get 403. In Projekte//etc/passwd the empty
    // piece must not turn the rest into an absolute path, so nothing is found.
    struct Case {
        QByteArray method, target;
        int status;
    } cases[] = {
        {"GET", "/api/files/Projekte/../Privat/geheim.txt", 400},
        {"GET", "/api/files/Projekte/%2e%2e/Privat/geheim.txt", 400},
        {"GET", "/api/files/Projekte/%2E%2E/%2E%2E/config.json", 400},
        {"GET", "/api/files/Projekte/Ordner%2f..%2f..%2fPrivat%2fgeheim.txt", 400},
        {"GET", "/api/files/Projekte/..%5c..%5cconfig.json", 400},
        {"GET", "/api/files/Projekte/..\\..\\config.json", 400},
        {"GET", "/api/files/Projekte/Datei%00.txt", 400},
        {"GET", "/api/files/Projekte/%", 400},
        {"GET", "/api/files/%2e%2e/config.json", 400},
        {"GET", "/api/files/Projekte//etc/passwd", 404},
        {"GET", "/api/files/Projekte/link-datei", 403},
        {"GET", "/api/files/Projekte/link-ordner/config.json", 403},
        {"GET", "/api/files/Projekte/link-ordner/", 403},
        {"PUT", "/api/files/Projekte/link-ordner/neu.txt", 403},
        {"PUT", "/api/files/Projekte/link-datei", 403},
        {"POST", "/api/folders/Projekte/link-ordner/Neu", 403},
        {"DELETE", "/api/files/Projekte/link-ordner/config.json", 403},
        {"DELETE", "/api/files/Projekte/..%2fArchiv", 400},
        {"GET", "/api/files/Projekte/innen/Datei.docx", 200},  // a link that stays inside is followed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.target, {}, "x").status, c.status)
            << c.method.constData() << " " << c.target.constData();
    }
    EXPECT_EQ(readFile("Privat", "geheim.txt"), "geheim");
    // The loop sent a PUT to the link that leads to this file and a DELETE to it through the
    // linked folder. Had the PUT gone through, the file would hold the body x instead of a JSON
    // object.
    QFile config(outside);
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_TRUE(config.readAll().startsWith("{"));
    // These are the places where the PUT and the POST through link-ordner would have landed.
    EXPECT_FALSE(QFileInfo::exists(server.rootPath() + "/neu.txt"));
    EXPECT_FALSE(QFileInfo::exists(server.rootPath() + "/Neu"));

    // The listing does not show what lies outside.
    const RawReply listing = call("GET", "/api/files/Projekte/");
    EXPECT_TRUE(itemNamed(listing.body, "link-datei").isEmpty());
    EXPECT_TRUE(itemNamed(listing.body, "link-ordner").isEmpty());
    EXPECT_EQ(itemNamed(listing.body, "innen").value("type").toString(), "folder");
}

TEST_F(ApiTest, LinksAreFollowedOnlyWhileTheyStayInside) {
    const QString projekte = server.sharePath("Projekte");
    writeFile("Privat", "geheim.txt", "geheim");
    QDir().mkpath(projekte + "-andere");  // a sibling whose path begins like the share's
    // The copy makes sure that abs-nachbar leads to a real, readable file. If the share were
    // recognised by comparing the beginning of the path without regard to where a piece ends, the
    // request would get 200 and not 403.
    QFile::copy(projekte + "/Ordner/Datei.docx", projekte + "-andere/Datei.docx");
    QDir(server.rootPath()).mkdir("draussen");
    // Ordner/Tief has to exist before the links are made, as QFile::link creates no folders.
    writeFile("Projekte", "Ordner/Tief/x.txt", "x");
    // A relative target counts from the folder the link lies in. Ordner/Tief/ganz-zurueck climbs
    // two levels to the share's root and comes down again, so it stays inside; rel-hoch starts at
    // the root, and a single step up already leaves the share. Dot-dot is thus allowed in a link's
    // target, though a request path that contains it is refused.
    const struct {
        const char* name;
        QString target;
    } links[] = {
        {"rel-innen", "Ordner"},
        {"Ordner/zurueck", "../Übersicht.txt"},
        {"Ordner/Tief/ganz-zurueck", "../../Ordner/./Datei.docx"},
        {"rel-hoch", "../Privat/geheim.txt"},
        {"Ordner/rel-ganz-hoch", "../../../config.json"},
        {"abs-hoch", projekte + "/../Privat/geheim.txt"},
        {"abs-nachbar", projekte + "-andere/Datei.docx"},
        {"abs-wurzel", projekte},
        {"kette", "rel-hoch"},
        {"schleife-a", "schleife-b"},
        {"schleife-b", "schleife-a"},
        {"leer", "fehlt.txt"},
        {"Ordner/raus", server.rootPath() + "/draussen"},
    };
    for (const auto& l : links) {
        // A symbolic link may point to something that does not exist, so leer and the two links of
        // the loop can be made in any order.
        ASSERT_TRUE(QFile::link(l.target, projekte + '/' + l.name)) << l.name;
    }

    // The order matters for leer: the GET has to find the dangling link before the PUT replaces
    // it. A chain is judged by where it ends, so kette is refused although its first target lies
    // inside, and a loop ends in 403 instead of being followed without end.
    struct Case {
        QByteArray method, target;
        int status;
    } cases[] = {
        {"GET", "/api/files/Projekte/rel-innen/Datei.docx", 200},
        {"GET", "/api/files/Projekte/Ordner/zurueck", 200},
        {"GET", "/api/files/Projekte/Ordner/Tief/ganz-zurueck", 200},
        {"GET", "/api/files/Projekte/abs-wurzel/Ordner/Datei.docx", 200},
        {"GET", "/api/files/Projekte/abs-wurzel/", 200},
        {"GET", "/api/files/Projekte/rel-hoch", 403},
        {"GET", "/api/files/Projekte/Ordner/rel-ganz-hoch", 403},
        {"GET", "/api/files/Projekte/abs-hoch", 403},
        {"GET", "/api/files/Projekte/abs-nachbar", 403},
        {"GET", "/api/files/Projekte/kette", 403},
        {"GET", "/api/files/Projekte/schleife-a", 403},
        {"GET", "/api/files/Projekte/leer", 404},
        {"GET", "/api/files/Projekte/Ordner/raus/", 403},
        {"PUT", "/api/files/Projekte/Ordner/raus/neu.txt", 403},
        {"PUT", "/api/files/Projekte/rel-hoch", 403},
        {"POST", "/api/folders/Projekte/Ordner/raus/Neu", 403},
        {"DELETE", "/api/files/Projekte/rel-hoch", 403},
        {"PUT", "/api/files/Projekte/rel-innen/neu.txt", 201},
        {"PUT", "/api/files/Projekte/leer", 204},  // a link to nothing is replaced by the file
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.target, {}, "x").status, c.status)
            << c.method.constData() << " " << c.target.constData();
    }
    // The upload was addressed to rel-innen/neu.txt and arrives in the folder that this link leads
    // to.
    EXPECT_EQ(readFile("Projekte", "Ordner/neu.txt"), "x");
    EXPECT_EQ(readFile("Projekte", "leer"), "x");
    // The upload took the place of the link itself; it did not write through it to the link's
    // target.
    EXPECT_FALSE(QFileInfo(projekte + "/leer").isSymLink());
    EXPECT_EQ(readFile("Privat", "geheim.txt"), "geheim");
    // Stays empty only if both the PUT and the POST through Ordner/raus were stopped before they
    // created anything.
    EXPECT_TRUE(QDir(server.rootPath() + "/draussen").isEmpty());

    // A listing shows the links that stay inside, as what they lead to, and nothing else of them.
    const QByteArray listing = call("GET", "/api/files/Projekte/").body;
    EXPECT_EQ(itemNamed(listing, "rel-innen").value("type").toString(), "folder");
    EXPECT_EQ(itemNamed(listing, "abs-wurzel").value("type").toString(), "folder");
    // leer is not among these names because it is an ordinary file by now.
    for (const char* hidden : {"rel-hoch", "abs-hoch", "abs-nachbar", "kette", "schleife-a"}) {
        EXPECT_TRUE(itemNamed(listing, hidden).isEmpty()) << hidden;
    }
    // The size is that of the file the link leads to, seven bytes, not the length of the link's
    // own text.
    EXPECT_EQ(itemNamed(call("GET", "/api/files/Projekte/Ordner/").body, "zurueck").value("size").toInteger(),
              QByteArray("Grüße").size());

    // Moving or deleting a link acts on the link, never on what it leads to.
    EXPECT_EQ(
        call("MOVE", "/webdav/Projekte/rel-innen", {{"Destination", "/webdav/Projekte/verweis"}}).status,
        201);
    EXPECT_TRUE(QFileInfo(projekte + "/verweis").isSymLink());
    EXPECT_EQ(call("DELETE", "/api/files/Projekte/verweis").status, 204);
    // abs-wurzel leads to the share's own root, so a delete that followed it would empty the whole
    // share.
    EXPECT_EQ(call("DELETE", "/api/files/Projekte/abs-wurzel").status, 204);
    EXPECT_EQ(readFile("Projekte", "Ordner/Datei.docx"), "Inhalt der Datei");
    writeFile("Privat", "draussen.txt", "bleibt");
    // Puts a link to another share deep inside the folder that is deleted next. The recursive
    // delete has to remove the link as an entry and must not descend into Privat. Ordner/raus
    // tests the same with the folder draussen.
    ASSERT_TRUE(QFile::link(server.sharePath("Privat"), projekte + "/Ordner/Tief/privat"));
    EXPECT_EQ(call("DELETE", "/api/files/Projekte/Ordner").status, 204);
    EXPECT_FALSE(exists("Projekte", "Ordner"));
    EXPECT_EQ(readFile("Privat", "draussen.txt"), "bleibt");
    EXPECT_TRUE(QFileInfo::exists(server.rootPath() + "/draussen"));
}

TEST_F(ApiTest, AFolderSwappedForALinkDuringAnUploadCannotRedirectIt) {
    // A local user with write access to the share replaces the upload's folder with a link to a place
    // outside while the upload is being written.
    const QString projekte = server.sharePath("Projekte");
    const QString outside = server.rootPath() + "/draussen";
    ASSERT_TRUE(QDir().mkpath(outside));
    // Uses a socket directly because the request has to stop halfway, with the rest of the body
    // sent only after the folder has been swapped.
    QSslSocket socket;
    socket.connectToHostEncrypted("localhost", server.port());
    ASSERT_TRUE(socket.waitForEncrypted(15000));
    // Announces ten bytes but sends five, so the server has to keep the upload open and wait.
    socket.write("PUT /api/files/Projekte/Ordner/neu.txt HTTP/1.1\r\nHost: localhost\r\nAuthorization: " +
                 basicAuth(TestServer::kUser, TestServer::kPassword) + "\r\nContent-Length: 10\r\n\r\n12345");
    QDeadlineTimer deadline(15000);
    // The swap may come only after the server has opened the folder; earlier, the request would
    // simply meet the link and test something else. There is no event loop here, so
    // waitForBytesWritten also gives the socket the chance to send its data.
    while (server.unnamedFilesIn(projekte + "/Ordner") == 0 && !deadline.hasExpired()) {
        socket.waitForBytesWritten(50);
        QThread::msleep(20);
    }
    ASSERT_EQ(server.unnamedFilesIn(projekte + "/Ordner"), 1) << "the upload has begun";
    // From here on the path of the request leads to draussen, while the folder that the upload was
    // begun in lives on as Ordner-alt.
    ASSERT_TRUE(QDir(projekte).rename("Ordner", "Ordner-alt"));
    ASSERT_TRUE(QFile::link(outside, projekte + "/Ordner"));

    socket.write("67890");
    QByteArray answer;
    // Reads until the end of the headers. A timeout or a closed connection also ends the loop, and
    // the check of the status line then fails and prints what has arrived.
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(15000)) {
        answer += socket.readAll();
    }
    // The upload stays in the folder it was begun in, whatever that folder is called now.
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 20")) << answer.constData();
    EXPECT_FALSE(QFileInfo::exists(outside + "/neu.txt"));
    EXPECT_TRUE(QDir(outside).isEmpty());
    // Both halves of the body are there, the one sent before the swap and the one sent after it.
    EXPECT_EQ(readFile("Projekte", "Ordner-alt/neu.txt"), "1234567890");
}

TEST_F(ApiTest, OverlongPathPiecesAreRefusedAsTooLong) {
    // Linux file systems commonly allow 255 bytes for one name, so 255 and 256 test both sides of
    // the limit. The 5000 bytes also exceed the 4096 that Linux allows for a whole path.
    const QByteArray huge(5000, 'a'), tooLong(256, 'a'), longest(255, 'a');
    // These are only 128 characters, but 128 times two bytes gives 256, so the limit has to be
    // applied to the decoded bytes and not to the letters.
    const QByteArray umlauts = QByteArray("%C3%A4").repeated(128);  // 256 bytes once decoded
    // The limit holds for a piece in the middle of a path and for Destination as well as for the
    // last piece. A name of exactly 255 bytes is handled normally: 404 if nothing has it, 201 on
    // upload.
    struct Case {
        QByteArray method, target;
        Headers headers;
        int status;
    } cases[] = {
        {"GET", "/api/files/Projekte/" + huge, {}, 414},
        {"GET", "/api/files/Projekte/" + huge + "/Datei.docx", {}, 414},
        {"GET", "/api/files/Projekte/Ordner/" + tooLong, {}, 414},
        {"GET", "/api/files/Projekte/" + umlauts, {}, 414},
        {"PUT", "/api/files/Projekte/" + huge, {}, 414},
        {"PUT", "/api/files/Projekte/Ordner/" + tooLong, {}, 414},
        {"POST", "/api/folders/Projekte/" + huge, {}, 414},
        {"DELETE", "/api/files/Projekte/" + huge, {}, 414},
        {"MOVE", "/webdav/Projekte/" + huge, {{"Destination", "/webdav/Projekte/x.txt"}}, 414},
        {"MOVE",
         "/webdav/Projekte/%C3%9Cbersicht.txt",
         {{"Destination", "/webdav/Projekte/Ordner/" + tooLong}},
         414},
        {"GET", "/api/files/Projekte/" + longest, {}, 404},
        {"PUT", "/api/files/Projekte/Ordner/" + longest, {}, 201},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.target, c.headers, "x").status, c.status)
            << c.method.constData() << " " << c.target.left(60).constData();
    }
    // A name of this length leaves no room for a suffix, so the upload cannot go through a
    // temporary file called after its target with something added.
    EXPECT_EQ(readFile("Projekte", "Ordner/" + longest), "x");
    EXPECT_EQ(readFile("Projekte", "Übersicht.txt"), "Grüße");
}

TEST(ApiTunnels, ListShowsTheUsersTargetsWithoutIconPaths) {
    TestServer server;
    QFile icon(server.rootPath() + "/intranet.png");
    ASSERT_TRUE(icon.open(QIODevice::WriteOnly));
    // The hex escape ends at P, which is no hex digit, so the first byte is 0x89. The text is no
    // real image; the test only needs the same bytes back.
    icon.write("\x89PNG-Bild");
    // Closing writes out the buffered bytes, so the server finds the complete file when it is
    // asked for the icon.
    icon.close();
    const QJsonObject intranet{{"name", "intranet"},
                               {"host", "intranet.halvorn.local"},
                               {"address", "127.0.0.1"},
                               {"ports", QJsonArray{8080, 443}},
                               {"description", "Intranet"},
                               {"windowsAuth", false},
                               {"url", "http://intranet.halvorn.local:8080/"},
                               {"domain", "HALVORN"},
                               {"login", "anna@halvorn"},
                               {"shortcut", "Intranet"},
                               {"shortcutIcon", true},
                               {"icon", "intranet.png"}};
    // Has only the keys set here. The list has to return it unchanged, without defaults for the
    // missing ones.
    const QJsonObject plain{
        {"name", "srv mit leer"}, {"host", "srv.halvorn.local"}, {"ports", QJsonArray{3389}}};
    // The targets are grouped by user name, and a user's list shows only those under that name.
    server.config()["tunnels"] = QJsonObject{
        {"anna", QJsonArray{intranet, plain}},
        {"bernd", QJsonArray{QJsonObject{{"name", "nur-bernd"}, {"host", "b"}, {"ports", QJsonArray{22}}}}}};
    server.start();

    const RawReply list = authed(server.port(), "GET", "/api/tunnels", "anna", "anna-pw");
    ASSERT_EQ(list.status, 200);
    const QJsonArray targets = QJsonDocument::fromJson(list.body).array();
    ASSERT_EQ(targets.size(), 2);
    // Everything but the icon's path reaches the client, in the same form as in the configuration;
    // shortcutIcon stays.
    QJsonObject expected = intranet;
    expected.remove("icon");
    EXPECT_EQ(targets[0].toObject(), expected);
    EXPECT_EQ(targets[1].toObject(), plain);

    // The icon is asked for by the name of the tunnel, and the relative path in the configuration
    // leads to the file in the server's root folder.
    const RawReply iconReply = authed(server.port(), "GET", "/api/tunnels/intranet/icon", "anna", "anna-pw");
    EXPECT_EQ(iconReply.status, 200);
    EXPECT_EQ(iconReply.body, "\x89PNG-Bild");
    EXPECT_EQ(iconReply.headers.value("content-type"), "image/png");
    EXPECT_EQ(authed(server.port(), "GET", "/api/tunnels/srv%20mit%20leer/icon", "anna", "anna-pw").status,
              404);
    // The tunnel of another user gives the same 404 as one without an icon, so the answer does not
    // tell anna that it exists.
    EXPECT_EQ(authed(server.port(), "GET", "/api/tunnels/nur-bernd/icon", "anna", "anna-pw").status, 404);
    // Shows that the tunnel is configured and listed for bernd, so the 404 above is not due to a
    // missing entry.
    EXPECT_EQ(authed(server.port(), "GET", "/api/tunnels", "bernd", "bernd-pw").body.count("nur-bernd"), 1);
}

}  // namespace
}  // namespace kestrune::test
