/*
 * Maps filename extensions to content type identifiers and tells whether one type is a kind of
 * another. An extension is looked up in a fixed table first; only a miss goes to the desktop's
 * MIME database, through a bounded cache shared by all threads. The conformance test climbs a
 * second table from child to parent until it meets the wanted type or passes the root. Both tables
 * are built on first use and only read afterwards, so they need no lock; the cache changes at run
 * time and has one.
 */
#include "ContentType.h"

#include "base/Mutex.h"

#include <QHash>
#include <QMimeDatabase>

namespace kestrune::fp {
namespace {

// Types the registry knows by name, each with the one type it directly conforms to. A type that is not
// listed here but was produced by the registry (a dynamic type from a MIME type) conforms to data.
const QHash<QString, QString>& parents() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        const auto add = [&t](const char* type, const char* parent) {
            // A null parent is stored as an empty string, which is how conformsTo() recognises the
            // root and stops.
            t.insert(QString::fromLatin1(type), parent ? QString::fromLatin1(parent) : QString());
        };
        add("public.item", nullptr);
        add("public.data", "public.item");
        // Directories hang directly below item, beside data. Without this row the climb from
        // public.folder would treat public.directory as unlisted and go on to public.data, so
        // folders would pass as data.
        add("public.directory", "public.item");
        add("public.folder", "public.directory");
        add("public.symlink", "public.item");
        add("com.apple.alias-file", "public.item");

        add("public.text", "public.data");
        add("public.plain-text", "public.text");
        add("net.daringfireball.markdown", "public.plain-text");
        add("public.comma-separated-values-text", "public.text");
        add("public.html", "public.text");
        add("public.xml", "public.text");
        add("public.json", "public.text");
        add("public.rtf", "public.text");
        add("public.shell-script", "public.text");
        add("public.image", "public.data");
        add("public.jpeg", "public.image");
        add("public.png", "public.image");
        add("com.compuserve.gif", "public.image");
        add("public.tiff", "public.image");
        add("public.heic", "public.image");
        add("com.microsoft.bmp", "public.image");
        add("public.svg-image", "public.image");
        add("com.adobe.pdf", "public.data");
        add("public.archive", "public.data");
        add("public.zip-archive", "public.archive");
        add("org.gnu.gnu-zip-archive", "public.archive");
        add("public.tar-archive", "public.archive");
        add("public.bzip2-archive", "public.archive");
        add("org.7-zip.7-zip-archive", "public.archive");
        add("public.audio", "public.data");
        add("public.mp3", "public.audio");
        add("com.microsoft.waveform-audio", "public.audio");
        add("com.apple.m4a-audio", "public.audio");
        add("public.movie", "public.data");
        add("public.mpeg-4", "public.movie");
        add("com.apple.quicktime-movie", "public.movie");
        add("public.avi", "public.movie");
        add("com.microsoft.word.doc", "public.data");
        add("org.openxmlformats.wordprocessingml.document", "public.data");
        add("com.microsoft.excel.xls", "public.data");
        add("org.openxmlformats.spreadsheetml.sheet", "public.data");
        add("com.microsoft.powerpoint.ppt", "public.data");
        add("org.openxmlformats.presentationml.presentation", "public.data");
        add("org.oasis-open.opendocument.text", "public.data");
        add("org.oasis-open.opendocument.spreadsheet", "public.data");
        add("org.oasis-open.opendocument.presentation", "public.data");
        add("com.microsoft.windows-executable", "public.data");
        return t;
    }();
    return table;
}

// Filename extensions (lower case) of the named types.
const QHash<QString, QString>& extensions() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        // An extension listed twice would keep the later type, since insert() replaces. Each type
        // named below needs its own row in parents(), or it would conform to nothing but itself,
        // data and item.
        const auto add = [&t](std::initializer_list<const char*> names, const char* type) {
            for (const char* name : names) {
                t.insert(QString::fromLatin1(name), QString::fromLatin1(type));
            }
        };
        add({"txt", "text"}, "public.plain-text");
        add({"md", "markdown"}, "net.daringfireball.markdown");
        add({"csv"}, "public.comma-separated-values-text");
        add({"html", "htm"}, "public.html");
        add({"xml"}, "public.xml");
        add({"json"}, "public.json");
        add({"rtf"}, "public.rtf");
        add({"sh"}, "public.shell-script");
        add({"jpg", "jpeg"}, "public.jpeg");
        add({"png"}, "public.png");
        add({"gif"}, "com.compuserve.gif");
        add({"tif", "tiff"}, "public.tiff");
        add({"heic"}, "public.heic");
        add({"bmp"}, "com.microsoft.bmp");
        add({"svg"}, "public.svg-image");
        add({"pdf"}, "com.adobe.pdf");
        add({"zip"}, "public.zip-archive");
        add({"gz", "gzip"}, "org.gnu.gnu-zip-archive");
        add({"tar"}, "public.tar-archive");
        add({"bz2"}, "public.bzip2-archive");
        add({"7z"}, "org.7-zip.7-zip-archive");
        add({"mp3"}, "public.mp3");
        add({"wav"}, "com.microsoft.waveform-audio");
        add({"m4a"}, "com.apple.m4a-audio");
        add({"mp4"}, "public.mpeg-4");
        add({"mov"}, "com.apple.quicktime-movie");
        add({"avi"}, "public.avi");
        add({"doc"}, "com.microsoft.word.doc");
        add({"docx"}, "org.openxmlformats.wordprocessingml.document");
        add({"xls"}, "com.microsoft.excel.xls");
        add({"xlsx"}, "org.openxmlformats.spreadsheetml.sheet");
        add({"ppt"}, "com.microsoft.powerpoint.ppt");
        add({"pptx"}, "org.openxmlformats.presentationml.presentation");
        add({"odt"}, "org.oasis-open.opendocument.text");
        add({"ods"}, "org.oasis-open.opendocument.spreadsheet");
        add({"odp"}, "org.oasis-open.opendocument.presentation");
        add({"exe"}, "com.microsoft.windows-executable");
        return t;
    }();
    return table;
}

// The desktop's MIME database knows many more extensions than the table; such a type gets a dynamic
// identifier built from its MIME name. Entries of the file system itself (inode/…) are not data.
ContentType fromMimeDatabase(const QString& extension) {
    static const QMimeDatabase database;
    // Matches by name alone, so no file called "x.<extension>" has to exist; the "x" only gives
    // the glob patterns a file name to work on.
    const QMimeType mime =
        database.mimeTypeForFile(QStringLiteral("x.") + extension, QMimeDatabase::MatchExtension);
    // The default type is the database's way of saying it found no match. Passing it on would give
    // unknown extensions a made-up type instead of an empty one.
    if (!mime.isValid() || mime.isDefault() || mime.name().startsWith(QLatin1String("inode/"))) {
        return {};
    }
    // With "webp" known as image/webp, the result is "dyn.mime.image/webp". It has no row in
    // parents(), so it conforms to data and item but not to public.image.
    return ContentType(QStringLiteral("dyn.mime.") + mime.name());
}

// Thread-safe. The database's answer per extension: asking it costs a glob match over the whole database,
// and a listing asks once per entry. Extensions come from server listings, so the cache is bounded: when it
// is full it starts over.
class MimeAnswers {
public:
    // An empty answer is cached like any other: a hit is decided by the key being there, not by
    // the type being valid, so unknown extensions don't reach the database again either.
    ContentType lookUp(const QString& extension) {
        {
            MutexLock lock(mutex_);
            if (const auto it = answers_.constFind(extension); it != answers_.constEnd()) {
                // The copy is made while the lock is held. A reference into the hash could dangle
                // as soon as another thread inserts or clears.
                return it.value();
            }
        }
        // Asked outside the lock: two threads may ask for the same extension, both get the same answer.
        ContentType type = fromMimeDatabase(extension);
        MutexLock lock(mutex_);
        // Checked before the insert and under the same lock, so the hash never holds more than
        // kMaxAnswers entries. Clearing loses nothing but time, as each answer can be asked for
        // again.
        if (answers_.size() >= kMaxAnswers) {
            answers_.clear();
        }
        answers_.insert(extension, type);
        return type;
    }

private:
    static constexpr qsizetype kMaxAnswers = 4096;
    Mutex mutex_;  // a leaf lock: held for the dictionary only
    QHash<QString, ContentType> answers_ GUARDED_BY(mutex_);
};

}  // namespace

// Reflexive and transitive: markdown climbs plain-text, text, data, item, and conforms to each of
// them as well as to itself. The reverse doesn't hold, since the climb starts at this type and
// only goes up.
bool ContentType::conformsTo(const ContentType& other) const {
    // An invalid type conforms to nothing, not even to another invalid one.
    if (!isValid() || !other.isValid()) {
        return false;
    }
    const QHash<QString, QString>& table = parents();
    QString current = identifier_;
    while (!current.isEmpty()) {
        if (current == other.identifier_) {
            return true;
        }
        const auto it = table.constFind(current);
        // An unlisted type continues at data, then item, then the empty string. This ends only
        // because public.data has a row of its own; without it the loop would return to data
        // forever.
        current = it == table.constEnd() ? data().identifier_ : it.value();
    }
    return false;
}

// This and the accessors below hand out references to function-local statics, which are built
// once, even with several threads calling. Their identifiers must match the spelling in parents(),
// because conformsTo() compares strings.
const ContentType& ContentType::item() {
    static const ContentType type(QStringLiteral("public.item"));
    return type;
}
const ContentType& ContentType::data() {
    static const ContentType type(QStringLiteral("public.data"));
    return type;
}
const ContentType& ContentType::folder() {
    static const ContentType type(QStringLiteral("public.folder"));
    return type;
}
const ContentType& ContentType::directory() {
    static const ContentType type(QStringLiteral("public.directory"));
    return type;
}
const ContentType& ContentType::symbolicLink() {
    static const ContentType type(QStringLiteral("public.symlink"));
    return type;
}
const ContentType& ContentType::aliasFile() {
    static const ContentType type(QStringLiteral("com.apple.alias-file"));
    return type;
}

// Takes the extension without its dot, as the table keys have none. Returns an empty type when
// neither source knows it, and never a folder or link type: the table has none and the inode/
// names are filtered out.
ContentType ContentType::forFilenameExtension(const QString& extension) {
    if (extension.isEmpty()) {
        return {};
    }
    // The table keys are lower case, so "JPG" finds public.jpeg only after this. It also lets
    // "WEBP" and "webp" share one cache entry.
    const QString key = extension.toLower();
    // The table goes first so that a listed extension gets its named type: "pdf" becomes
    // com.adobe.pdf, not a dynamic type that would compare unequal to it.
    if (const auto it = extensions().constFind(key); it != extensions().constEnd()) {
        return ContentType(it.value());
    }
    static MimeAnswers answers;
    return answers.lookUp(key);
}

}  // namespace kestrune::fp
