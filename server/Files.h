#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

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

inline constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of the usual Linux file systems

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
// ".", "..", an encoded "/", a backslash, a NUL, a malformed escape; 414 for a piece longer than a file
// name may be (kMaxNameBytes).
ShareRef parseShareRef(std::string_view encoded);

// Any thread, not shared. Owns one file descriptor and closes it.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Any thread, not shared. Where an item of a share lies: the folder holding it, held open, and its name
// there ("" for that folder itself). Whatever is done to the item goes through the folder's descriptor, so
// a folder renamed or replaced by a symbolic link after the item was found cannot redirect it elsewhere.
struct ItemPlace {
    FileDescriptor folder;  // opened with O_PATH
    std::string name;
};

// Any thread, not shared. The folder of one share, opened for one request. Items are found by walking
// down from it piece by piece: a symbolic link is followed only while it leads to a place below the share's
// folder (an absolute one must name that folder's path), and ".." never climbs above it.
class ShareFolder {
public:
    explicit ShareFolder(std::filesystem::path root);  // the share's canonical folder; 500 when it is gone

    // The existing item `ref` names, links followed. 404 when it does not exist, 403 when a link on the way
    // leads outside or the links loop.
    ItemPlace find(const ShareRef& ref) const;
    // Where a new or replacing item for `ref` goes: the parent found like find(), the last piece itself
    // not followed (a link there is what gets replaced, moved or removed). 403 for the share itself or for
    // a last piece that is a link leading outside, 409 when the parent folder does not exist.
    ItemPlace findForWrite(const ShareRef& ref) const;

    // {"items":[{name,type,size,modified}]} of the folder `ref` names, opened as `folder` (see openItem),
    // sorted by name. Links leading outside, special files and unfinished uploads are left out.
    std::string listingJson(const ShareRef& ref, FileDescriptor folder) const;

private:
    ItemPlace walk(const std::vector<std::string>& pieces, bool followLast) const;
    ItemPlace walkPieceByPiece(const std::vector<std::string>& pieces, bool followLast) const;

    std::string rootPath_;
    FileDescriptor root_;
};

// Opens a found item for reading: a folder as a directory, a regular file for reading without blocking;
// `st` describes what was opened. 404 when it vanished, 403 for anything else (devices, sockets, pipes).
FileDescriptor openItem(const ItemPlace& place, struct stat& st);

void makeFolder(const ItemPlace& target);  // 409 if something exists there
void removeItem(const ItemPlace& target);  // folders recursively, links themselves; 404 if absent
// Renames `from` to `to`; returns whether an existing item was replaced. 412 when `to` exists and
// `overwrite` is false, 409 for a folder moved into itself (checked before anything is replaced).
bool moveItem(const ItemPlace& from, const ItemPlace& to, bool overwrite);

// Any thread, not shared. An upload in progress: a temporary file beside the target that replaces the
// target only on commit (after fsync), so a broken transfer never leaves a half-written file behind.
class Upload {
public:
    explicit Upload(ItemPlace target);  // 409 when the target is a folder
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    ~Upload();  // removes the temporary file unless committed

    void write(const char* data, std::size_t size);
    // Sets the modification time (when given), syncs and renames into place. Returns whether it replaced an
    // existing file.
    bool commit(const std::optional<timespec>& modified);

private:
    void linkAnonymous();

    ItemPlace target_;
    std::string temp_;  // name in the target's folder: none while the file is anonymous, none once committed
    FileDescriptor file_;
    // Bytes written; bytes whose write-back was started; bytes known to be on disk.
    std::uint64_t written_ = 0, flushed_ = 0, settled_ = 0;
};

inline constexpr std::string_view kUploadPrefix = ".kestrune-upload-";

// "2024-03-01T09:30:05.250Z" (also without fraction, or with a "+hh:mm" offset); nullopt when unreadable.
std::optional<timespec> parseIsoDate(std::string_view text);
std::string formatIsoDate(const timespec& t);  // UTC, three fraction digits, "Z"

}  // namespace kestrune::server
