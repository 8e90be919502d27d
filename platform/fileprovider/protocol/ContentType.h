#pragma once

#include <QString>

namespace kestrune::fp {

// Any thread, not shared. A uniform type identifier with its conformance: every file type conforms to
// `data` (and `item`); folders conform to `directory` (and `item`). The registry maps a filename extension to
// a type through a small table and the desktop's shared MIME database.
class ContentType {
public:
    ContentType() = default;
    explicit ContentType(QString identifier) : identifier_(std::move(identifier)) {}

    const QString& identifier() const { return identifier_; }
    bool isValid() const { return !identifier_.isEmpty(); }
    bool conformsTo(const ContentType& other) const;

    static const ContentType& item();          // "public.item"
    static const ContentType& data();          // "public.data"
    static const ContentType& folder();        // "public.folder"
    static const ContentType& directory();     // "public.directory"
    static const ContentType& symbolicLink();  // "public.symlink"
    static const ContentType& aliasFile();     // "com.apple.alias-file"

    // The type a filename extension (without the dot) denotes among types conforming to `data`;
    // an invalid ContentType when the registry knows none.
    static ContentType forFilenameExtension(const QString& extension);

    friend bool operator==(const ContentType& a, const ContentType& b) { return a.identifier_ == b.identifier_; }

private:
    QString identifier_;
};

}  // namespace kestrune::fp
