#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::server {

// Any thread, not shared. A request that ends with an HTTP status other than success; thrown by the file
// operations and turned into the answer by the session.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// Percent-decodes a URL path; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// Any thread, not shared. A share name and a share-relative path taken from a request path.
struct ShareRef {
    std::string share;
    std::vector<std::string> pieces;  // decoded, each one a plain name

    bool isShareRoot() const { return pieces.empty(); }
    std::string path() const;  // pieces joined by "/", "" for the share itself
    ShareRef parent() const;
};

// Splits "<share>/<path>" (still percent-encoded, without query) into a ShareRef. Empty pieces (a trailing or
// doubled slash) are dropped. Throws HttpError 400 for anything that could name a place outside the share:
// ".", "..", an encoded "/", a backslash, a NUL, a malformed escape.
ShareRef parseShareRef(std::string_view encoded);

// The existing item a ShareRef names, with every symbolic link resolved. Throws HttpError 404 when it does
// not exist and 403 when it resolves outside `root` (the share's canonical folder).
std::filesystem::path resolveExisting(const std::filesystem::path& root, const ShareRef& ref);

// Where a new item for `ref` goes: the resolved parent folder plus the last piece. Throws HttpError 403 for
// the share itself or a leaf that is a link pointing outside, 409 when the parent folder does not exist.
std::filesystem::path resolveForWrite(const std::filesystem::path& root, const ShareRef& ref);

// {"items":[{name,type,size,modified}]} of a folder, sorted by name. Entries that resolve outside `root`,
// special files and unfinished uploads are left out.
std::string listFolderJson(const std::filesystem::path& root, const std::filesystem::path& folder);

void makeFolder(const std::filesystem::path& target);  // 409 if something exists there
void removeItem(const std::filesystem::path& target);  // folders recursively, links themselves; 404 if absent
// Renames `from` to `to`; returns whether an existing item was replaced. 412 when `to` exists and `overwrite`
// is false, 409 for a folder moved into itself.
bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to, bool overwrite);

// Any thread, not shared. An upload in progress: a temporary file beside the target that replaces the
// target only on commit (after fsync), so a broken transfer never leaves a half-written file behind.
class Upload {
public:
    explicit Upload(std::filesystem::path target);  // 409 when the target is a folder
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    ~Upload();  // removes the temporary file unless committed

    void write(const char* data, std::size_t size);
    // Sets the modification time (when given), syncs and renames into place. Returns whether it replaced an
    // existing file.
    bool commit(const std::optional<timespec>& modified);

private:
    std::filesystem::path target_, temp_;
    int fd_ = -1;
    std::uint64_t written_ = 0, flushed_ = 0;
};

inline constexpr std::string_view kUploadPrefix = ".kestrune-upload-";

// "2024-03-01T09:30:05.250Z" (also without fraction, or with a "+hh:mm" offset); nullopt when unreadable.
std::optional<timespec> parseIsoDate(std::string_view text);
std::string formatIsoDate(const timespec& t);  // UTC, three fraction digits, "Z"

}  // namespace kestrune::server
