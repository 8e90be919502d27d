/*
 * Gives HTTP requests access to the files of a share. parseShareRef turns an encoded path into a
 * share name and decoded pieces, and ShareFolder resolves these to an ItemPlace: an open parent
 * folder plus one last name. Listing, opening, creating, removing, moving and uploading then work
 * relative to that descriptor, so a path renamed meanwhile does not lead them elsewhere. An Upload
 * is constructed, written to and then committed; without a commit its target stays as it was.
 * Failures travel as HttpError with the status to answer.
 */
#include "server/Files.h"

#include <boost/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

namespace kestrune::server {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Accepts both cases, so 'b' and 'B' give 11. The result -1 marks a character that is no hex
// digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string errnoText(int err) {
    return std::strerror(err);
}

// The answer for a failed system call on an item of a share.
[[noreturn]] void failWith(int err, std::string_view what) {
    int status = 500;
    switch (err) {
        // A path that runs through a plain file names nothing, so ENOTDIR counts as not found too.
        case ENOENT:
        case ENOTDIR:
            status = 404;
            break;
        case EACCES:
        case EPERM:
        // Opening a link with O_NOFOLLOW fails with ELOOP, so a link that turns up where none was
        // expected is answered as forbidden.
        case ELOOP:
            status = 403;
            break;
        case ENAMETOOLONG:
            status = 414;
            break;
        case ENOSPC:
        case EDQUOT:
            status = 507;
            break;
        default:
            break;
    }
    throw HttpError(status, std::string(what) + ": " + errnoText(err));
}

// Gives the caller a descriptor of its own to close, while the original stays open. Both share one
// read position.
FileDescriptor duplicate(int fd) {
    FileDescriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) {
        failWith(errno, "dup");
    }
    return copy;
}

// fstatat() that takes "" for the folder itself; links are not followed.
int statAt(int folder, const std::string& name, struct stat& st) {
    return name.empty() ? ::fstat(folder, &st) : ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

// The target of a link opened with O_PATH | O_NOFOLLOW.
std::string readLink(int link) {
    // readlinkat cuts a long target without saying so. A result that fills the buffer may
    // therefore be incomplete and is read again with twice the room: a target of 256 bytes is
    // returned on the second round, with 512.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
        if (n < 0) {
            failWith(errno, "readlink");
        }
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. The loop ends
// because the last piece sets start to one past the size.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            pieces.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

std::string joinPieces(std::vector<std::string>::const_iterator begin,
                       std::vector<std::string>::const_iterator end) {
    std::string path;
    for (auto it = begin; it != end; ++it) {
        if (!path.empty()) {
            path += '/';
        }
        path += *it;
    }
    return path;
}

// The kernel's own walk below a folder (Linux 5.6 and later) opens a folder in one call and refuses
// absolute links and ".." above `root`. nullopt when it cannot decide alone: the call is missing, or it met
// an absolute link (which may still lead inside) or a loop; the piece-by-piece walk decides those.
std::optional<FileDescriptor> openFolderBeneath(int root, const std::string& path) {
    // Shared by all threads of the process. Relaxed order is enough, as no other data depends on
    // the flag; a thread that sees it late merely tries the call once more.
    static std::atomic<bool> unavailable{false};
    if (unavailable.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // Links are still followed as long as they stay below root. The magic links of /proc are
    // refused, since they jump to an object without walking a path.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
        return FileDescriptor(static_cast<int>(fd));
    }
    const int err = errno;
    switch (err) {
        // These errors mean that the call itself cannot be used here, so it is not tried again for
        // the life of the process. The next group concerns just this one path, and later paths
        // still get the fast way.
        case ENOSYS:
        case EPERM:  // a seccomp filter that does not know the call
        case EINVAL:
        case E2BIG:
            unavailable.store(true, std::memory_order_relaxed);
            return std::nullopt;
        case EXDEV:
        case ELOOP:
        case EAGAIN:  // a rename raced with ".."
            return std::nullopt;
        // Plain answers such as ENOENT need no second walk and become the HTTP status at once.
        default:
            failWith(err, "open");
    }
}

// Removes everything in an opened folder, never following a link.
void removeContents(int folder, int depth) {
    // removeItem starts at 0 and each level adds one, which bounds both the recursion and the
    // descriptors held open by it.
    if (depth > 4096) {
        throw HttpError(500, "folders nested too deeply");
    }
    // The names are collected before anything is removed, so the removals cannot disturb the
    // reading of the folder, and the directory stream is closed before going deeper.
    std::vector<std::string> names;
    {
        // The stream takes over the descriptor it is given and closes it at the end. It gets a
        // copy, because folder is still needed for the removals below.
        DIR* dir = ::fdopendir(duplicate(folder).release());
        if (!dir) {
            failWith(errno, "opendir");
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> closeDir(dir, ::closedir);
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
        }
    }
    // Only one descriptor per level stays open while the levels below are removed.
    for (const std::string& name : names) {
        // Unlinking is tried without looking at the type first. It removes files and the links
        // themselves; on Linux a folder answers EISDIR and is handled below. An item that someone
        // else removed meanwhile counts as done.
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
            continue;
        }
        if (errno != EISDIR) {
            failWith(errno, "unlink");
        }
        // With O_NOFOLLOW, a folder replaced by a link since the unlink attempt makes the open
        // fail instead of leading the removal somewhere else.
        FileDescriptor sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) {
            failWith(errno, "open");
        }
        removeContents(sub.get(), depth + 1);
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            failWith(errno, "rmdir");
        }
    }
}

// Whether `folder` is the folder (dev, ino) or lies below it, going up through "..".
bool isAtOrBelow(const FileDescriptor& folder, dev_t dev, ino_t ino) {
    // Folders are compared by identity rather than by path, so links and different spellings make
    // no difference. Both numbers are needed, because inode numbers are unique only within one
    // file system.
    FileDescriptor current = duplicate(folder.get());
    for (int step = 0; step < 4096; ++step) {
        struct stat st {};
        if (::fstat(current.get(), &st) != 0) {
            failWith(errno, "stat");
        }
        if (st.st_dev == dev && st.st_ino == ino) {
            return true;
        }
        FileDescriptor parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat up {};
        if (parent.get() < 0 || ::fstat(parent.get(), &up) != 0) {
            failWith(errno, "open ..");
        }
        // At the top, ".." leads back to the same folder, which is how the end of the climb shows.
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) {
            return false;  // the file system's root
        }
        current = std::move(parent);
    }
    return false;
}

}  // namespace

// Decodes bytes, not characters: "%C3%BC" becomes the two bytes of a UTF-8 "ü". A plus sign stays
// a plus sign. Any broken escape makes the whole result nullopt.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the percent sign. "%4" has size 2 and fails at i = 0, while
        // "%41" has size 3 and passes.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // For "%2F" this is 2 * 16 + 15 = 47, the slash.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The share's name is not part of the result, so the share's own folder gives an empty string.
std::string ShareRef::path() const {
    std::string p;
    for (const auto& piece : pieces) {
        if (!p.empty()) {
            p += '/';
        }
        p += piece;
    }
    return p;
}

// The parent of the share's own folder is that folder again.
ShareRef ShareRef::parent() const {
    ShareRef p = *this;
    if (!p.pieces.empty()) {
        p.pieces.pop_back();
    }
    return p;
}

// Splits at the slashes first and decodes each piece afterwards, so an escaped slash cannot create
// a new piece. "Projekte//Lies%20mich.txt" gives the share "Projekte" and the single piece "Lies
// mich.txt".
ShareRef parseShareRef(std::string_view encoded) {
    ShareRef ref;
    bool first = true;
    std::size_t start = 0;
    while (start <= encoded.size()) {
        std::size_t end = encoded.find('/', start);
        if (end == std::string_view::npos) {
            end = encoded.size();
        }
        const std::string_view raw = encoded.substr(start, end - start);
        start = end + 1;
        // A leading slash means that the share's name is empty and is refused. Later empty pieces,
        // from doubled or trailing slashes, are skipped.
        if (raw.empty()) {
            if (first) {
                throw HttpError(404, "no share named");
            }
            continue;
        }
        auto piece = percentDecode(raw);
        if (!piece) {
            throw HttpError(400, "malformed escape in path");
        }
        // Checked after decoding, so "%2e%2e" is refused just like "..". The explicit length 3 is
        // needed because the set contains a NUL, which would otherwise end it early.
        if (*piece == "." || *piece == ".." ||
            piece->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            throw HttpError(400, "path piece not allowed");
        }
        // The limit applies to the decoded bytes, so a name may be longer than this in its escaped
        // form.
        if (piece->size() > kMaxNameBytes) {
            throw HttpError(414, "path piece longer than a file name may be");
        }
        if (first) {
            ref.share = std::move(*piece);
            first = false;
        } else {
            ref.pieces.push_back(std::move(*piece));
        }
    }
    if (first) {
        throw HttpError(404, "no share named");
    }
    return ref;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check, assigning an object to itself would close the descriptor and then keep
    // its number. The exchange leaves -1 in the source, so exactly one object closes it.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// root_ is opened from rootPath_, so the class must declare rootPath_ before root_. The open
// descriptor fixes which folder is served, even if its path is later renamed; the path itself
// still serves to judge absolute links.
ShareFolder::ShareFolder(fs::path root)
    : rootPath_(root.native()), root_(::open(rootPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (root_.get() < 0) {
        throw HttpError(500, "share folder " + rootPath_ + ": " + errnoText(errno));
    }
    // insideRoot expects the path without a trailing slash: "/srv/p/" becomes "/srv/p". A lone "/"
    // stays.
    while (rootPath_.size() > 1 && rootPath_.back() == '/') {
        rootPath_.pop_back();
    }
}

// Follows a link in the last place too. A missing last item is no error here: its place comes
// back, and the caller's own stat or open finds out.
ItemPlace ShareFolder::find(const ShareRef& ref) const {
    return walk(ref.pieces, true);
}

// The last piece is not followed, so a change applies to a link itself and not to its target. A
// missing parent is reported as a conflict, because the item to be written is not what was
// missing.
ItemPlace ShareFolder::findForWrite(const ShareRef& ref) const {
    if (ref.isShareRoot()) {
        throw HttpError(403, "the share itself cannot be changed");
    }
    ItemPlace place;
    try {
        place = walk(ref.pieces, false);
    } catch (const HttpError& e) {
        if (e.status() == 404) {
            throw HttpError(409, "parent folder does not exist");
        }
        throw;
    }
    struct stat st {};
    if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        // This walk serves only to learn where the link leads, and its result is dropped. A link
        // that leaves the share is refused here, even though the change would touch just the link.
        try {
            walk(ref.pieces, true);
        } catch (const HttpError& e) {
            if (e.status() == 403) {
                throw HttpError(403, "link points outside the share");
            }
            if (e.status() != 404) {
                throw;
            }
            // A link to nothing (yet) may be replaced like any other item.
        }
    }
    return place;
}

// Tries the fast way first: for the pieces a, b, c the kernel opens "a/b" in one call and "c"
// stays as the name. The slow walk takes over when the kernel could not decide or when the last
// piece is a link to be followed.
ItemPlace ShareFolder::walk(const std::vector<std::string>& pieces, bool followLast) const {
    if (pieces.empty()) {
        return {duplicate(root_.get()), {}};
    }
    std::optional<FileDescriptor> parent;
    if (pieces.size() == 1) {
        parent = duplicate(root_.get());
    } else {
        parent = openFolderBeneath(root_.get(), joinPieces(pieces.begin(), pieces.end() - 1));
    }
    if (parent) {
        ItemPlace place{std::move(*parent), pieces.back()};
        struct stat st {};
        // A failed stat also ends here, since a missing item still has a place.
        if (!followLast || ::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            return place;
        }
    }
    return walkPieceByPiece(pieces, followLast);
}

ItemPlace ShareFolder::walkPieceByPiece(const std::vector<std::string>& pieces, bool followLast) const {
    constexpr int kMaxLinks = 40;  // as many as the kernel follows
    // The part of an absolute link target below the share's folder; nullopt when it points elsewhere.
    const auto insideRoot = [&](std::string_view target) -> std::optional<std::string_view> {
        // With "/" as the share, every absolute target is inside. The general rule below would
        // turn "/etc" into "etc" and refuse it for lacking a slash.
        if (rootPath_ == "/") {
            return target;
        }
        if (!target.starts_with(rootPath_)) {
            return std::nullopt;
        }
        const std::string_view rest = target.substr(rootPath_.size());
        // The match must end at a piece boundary. For the share "/srv/p", the target "/srv/p/x"
        // gives "/x", but "/srv/pq" leaves "q" and is outside.
        return rest.empty() || rest.front() == '/' ? std::optional(rest) : std::nullopt;
    };

    std::deque<std::string> todo(pieces.begin(), pieces.end());
    // Keeping these open lets ".." return to the folder the walk came from, even if a folder has
    // been moved meanwhile. While it is empty, the walk stands in the share's folder.
    std::vector<FileDescriptor> below;  // the folders walked into, from the share's folder down
    int links = 0;
    const auto current = [&] { return below.empty() ? root_.get() : below.back().get(); };
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name.empty() || name == ".") {
            continue;
        }
        // parseShareRef lets no ".." through, so for its pieces this comes from a link's target.
        // Stepping up from the share's folder would leave the share.
        if (name == "..") {
            if (below.empty()) {
                throw HttpError(403, "link leads outside the share");
            }
            below.pop_back();
            continue;
        }
        const bool last = todo.empty();
        // O_PATH together with O_NOFOLLOW opens a link itself, so the type check below and
        // readLink refer to the same object.
        FileDescriptor item(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (item.get() < 0) {
            const int err = errno;
            if (err == ENOENT && last) {
                return {duplicate(current()), std::move(name)};  // where a new item would go
            }
            failWith(err, "open");
        }
        struct stat st {};
        if (::fstat(item.get(), &st) != 0) {
            failWith(errno, "stat");
        }
        if (S_ISLNK(st.st_mode)) {
            if (last && !followLast) {
                return {duplicate(current()), std::move(name)};
            }
            // The fortieth link is still followed and the next one refused, which also ends a link
            // that points to itself.
            if (++links > kMaxLinks) {
                throw HttpError(403, "too many symbolic links");
            }
            const std::string target = readLink(item.get());
            std::string_view rest = target;
            if (target.starts_with('/')) {
                // Followed from the held share folder down, not looked up by its path.
                const auto inside = insideRoot(target);
                if (!inside) {
                    throw HttpError(403, "link leads outside the share");
                }
                rest = *inside;
                below.clear();
            }
            std::vector<std::string> expanded = splitPath(rest);
            todo.insert(todo.begin(), std::make_move_iterator(expanded.begin()),
                        std::make_move_iterator(expanded.end()));
            continue;
        }
        if (last) {
            return {duplicate(current()), std::move(name)};
        }
        // O_PATH opens files as well, so going deeper needs this check.
        if (!S_ISDIR(st.st_mode)) {
            throw HttpError(404, "not a folder: " + name);
        }
        below.push_back(std::move(item));
    }
    // The walk ended on a folder itself: a link ending in "." or "..", or naming the share's folder.
    return {duplicate(current()), {}};
}

// Takes over the folder's descriptor, which must be open for reading, as openItem returns it; one
// opened with O_PATH cannot be listed. A link is listed under its own name but with the type, size
// and date of its target.
std::string ShareFolder::listingJson(const ShareRef& ref, FileDescriptor folder) const {
    struct Entry {
        std::string name;
        bool isFolder;
        std::uint64_t size;
        timespec modified;
    };
    std::vector<Entry> entries;
    DIR* dir = ::fdopendir(folder.get());
    if (!dir) {
        failWith(errno, "opendir");
    }
    // The stream owns the descriptor from here on. Released earlier, it would be lost if fdopendir
    // failed; not released, it would be closed twice.
    folder.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> closeDir(dir, ::closedir);
    while (const dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // Names with the upload prefix belong to uploads in progress and are hidden.
        if (name == "." || name == ".." || name.starts_with(kUploadPrefix)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // vanished meanwhile
        }
        if (S_ISLNK(st.st_mode)) {
            ShareRef child = ref;
            child.pieces.push_back(name);
            try {
                // The same walk as for a request, so a link is listed only if it could also be
                // opened by its name within the share.
                const ItemPlace target = find(child);
                if (statAt(target.folder.get(), target.name, st) != 0) {
                    continue;  // dangles
                }
            } catch (const HttpError&) {
                continue;  // leads outside or loops
            }
        }
        // Pipes, sockets and devices are left out; openItem would refuse them too.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            continue;
        }
        entries.push_back({std::move(name), S_ISDIR(st.st_mode),
                           S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size), st.st_mtim});
    }
    // readdir gives no useful order. Names are compared byte by byte, so "Z" comes before "a", and
    // names starting with an umlaut come after "z".
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    json::array items;
    items.reserve(entries.size());
    for (const auto& e : entries) {
        json::object o;
        o["name"] = e.name;
        o["type"] = e.isFolder ? "folder" : "file";
        o["size"] = e.size;
        o["modified"] = formatIsoDate(e.modified);
        items.push_back(std::move(o));
    }
    json::object out;
    out["items"] = std::move(items);
    return json::serialize(out);
}

// On return st describes the opened item. The result can be read, unlike the O_PATH descriptors a
// place may hold.
FileDescriptor openItem(const ItemPlace& place, struct stat& st) {
    if (statAt(place.folder.get(), place.name, st) != 0) {
        failWith(errno, "stat");
    }
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    if (S_ISDIR(st.st_mode)) {
        flags |= O_DIRECTORY;
    } else if (S_ISREG(st.st_mode)) {
        // If a pipe takes the file's place after the stat, O_NONBLOCK keeps the open from waiting
        // for a writer. O_NOCTTY does the like for a terminal, which must not become the
        // controlling one.
        flags |= O_NONBLOCK | O_NOCTTY;
    } else {
        throw HttpError(403, "not a regular file");
    }
    // openat refuses an empty path, so "." stands for the folder itself.
    FileDescriptor fd(::openat(place.folder.get(), place.name.empty() ? "." : place.name.c_str(), flags));
    if (fd.get() < 0) {
        failWith(errno, "open");
    }
    // What was opened counts, not what was looked at: it may have been replaced in between.
    if (::fstat(fd.get(), &st) != 0) {
        failWith(errno, "stat");
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        throw HttpError(403, "not a regular file");
    }
    return fd;
}

void makeFolder(const ItemPlace& target) {
    if (::mkdirat(target.folder.get(), target.name.c_str(), 0755) != 0) {
        const int err = errno;
        // failWith would answer the last two with 404. Here they mean that the parent has gone,
        // which is a conflict, as in findForWrite.
        if (err == EEXIST || err == ENOENT || err == ENOTDIR) {
            throw HttpError(409, errnoText(err));
        }
        failWith(err, "mkdir");
    }
}

// Removes a folder with all its contents, but of a link just the link. This is not atomic: a
// failure part way leaves whatever had not been removed yet.
void removeItem(const ItemPlace& target) {
    const int folder = target.folder.get();
    const char* name = target.name.c_str();
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw HttpError(404, "not found");
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) {
            failWith(errno, "unlink");
        }
        return;
    }
    FileDescriptor sub(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
        failWith(errno, "open");
    }
    removeContents(sub.get(), 0);
    if (::unlinkat(folder, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        failWith(errno, "rmdir");
    }
}

// Returns whether an existing target was replaced. Links are moved as links.
bool moveItem(const ItemPlace& from, const ItemPlace& to, bool overwrite) {
    struct stat source {};
    if (::fstatat(from.folder.get(), from.name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
        throw HttpError(404, "source not found");
    }
    // Checked before anything is replaced: the rename would refuse it, but only after the removal.
    if (S_ISDIR(source.st_mode) && isAtOrBelow(to.folder, source.st_dev, source.st_ino)) {
        throw HttpError(409, "a folder cannot be moved into itself");
    }
    struct stat existing {};
    const bool exists = ::fstatat(to.folder.get(), to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    // This must come before the removal below, which would otherwise delete the source itself when
    // overwriting.
    if (exists && existing.st_dev == source.st_dev && existing.st_ino == source.st_ino &&
        from.name == to.name) {
        return false;  // onto itself
    }
    if (exists) {
        if (!overwrite) {
            throw HttpError(412, "target exists");
        }
        // A rename alone would not replace a folder that has contents, nor a folder by a file, so
        // the old target goes first.
        removeItem(to);
    }
    // Without overwrite, neither may an item be replaced that appeared in the meantime.
    const unsigned flags = overwrite ? 0 : RENAME_NOREPLACE;
    if (::renameat2(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), flags) != 0) {
        const int err = errno;
        // With RENAME_NOREPLACE this means that a target appeared after the check above, so it
        // gets the same answer.
        if (err == EEXIST) {
            throw HttpError(412, "target exists");
        }
        if (err == EINVAL || err == ENOTEMPTY || err == EISDIR || err == ENOTDIR) {
            throw HttpError(409, errnoText(err));
        }
        failWith(err, "rename");
    }
    return exists;
}

namespace {

// Appends twelve random letters to the upload prefix. The caller must still create the name
// exclusively and try again if it is taken.
std::string uploadName() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        failWith(errno, "getrandom");
    }
    std::string name(kUploadPrefix);
    for (const unsigned char r : random) {
        // sizeof counts the terminating NUL, hence the - 1, which leaves 62 letters. A byte of 200
        // gives 200 % 62 = 14, the letter 'o'.
        name += kLetters[r % (sizeof kLetters - 1)];
    }
    return name;
}

}  // namespace

Upload::Upload(ItemPlace target) : target_(std::move(target)) {
    struct stat st {};
    // A link in the target's place is followed here for its type only (findForWrite made sure it stays
    // inside); the rename at commit replaces the link itself.
    if (::fstatat(target_.folder.get(), target_.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        throw HttpError(409, "a folder has this name");
    }
    // A file without a name while it is written: a server killed half way leaves nothing behind in the
    // share. It gets its temporary name only at commit, just before the rename.
    file_ = FileDescriptor(::openat(target_.folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    // temp_ stays empty for a file without a name. commit takes that as the sign to link it first,
    // and the destructor as the sign that there is nothing to remove.
    if (file_.get() >= 0) {
        return;
    }
    // These errors are taken to mean that O_TMPFILE is not supported here, and a named temporary
    // file is used instead. Others, such as a full disk, would hit that one too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        failWith(errno, "create");
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = uploadName();
        file_ = FileDescriptor(::openat(target_.folder.get(), name.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file_.get() >= 0) {
            temp_ = std::move(name);
            return;
        }
        if (errno != EEXIST) {
            failWith(errno, "create");
        }
    }
    throw HttpError(500, "no free name for a temporary file");
}

// Gives the nameless file a temporary name first, because linkat cannot replace an existing
// target, whereas the rename in commit can.
void Upload::linkAnonymous() {
    // linkat with AT_EMPTY_PATH needs a capability; the descriptor's /proc entry does not.
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = uploadName();
        // The /proc entry is itself a link; AT_SYMLINK_FOLLOW makes linkat link the open file
        // behind it.
        if (::linkat(AT_FDCWD, self.c_str(), target_.folder.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = std::move(name);
            return;
        }
        if (errno != EEXIST) {
            failWith(errno, "link");
        }
    }
    throw HttpError(500, "no free name for a temporary file");
}

// temp_ is set only while a temporary name exists in the folder, so an upload abandoned before the
// rename cleans up here.
Upload::~Upload() {
    if (!temp_.empty()) {
        ::unlinkat(target_.folder.get(), temp_.c_str(), 0);
    }
}

void Upload::write(const char* data, std::size_t size) {
    // A write may take only part of the data, so the loop goes on with the rest until all of it is
    // counted in written_.
    while (size > 0) {
        const ssize_t n = ::write(file_.get(), data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWith(errno, "write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    // The disk works while the network delivers: each full window's write-back starts at once, and the
    // window before it is waited for. So no more than two windows are ever dirty, the kernel never has to
    // throttle a gigabyte of dirty pages at once, and the one sync at commit finds at most a window left.
    constexpr std::uint64_t kWriteBackWindow = 8 << 20;
    // settled_ <= flushed_ <= written_ holds throughout. If data comes in steps of 8 MiB, the
    // first starts writing back 0 to 8 and waits for nothing, the second starts 8 to 16 and waits
    // for 0 to 8, and the third waits for 8 to 16.
    if (written_ - flushed_ >= kWriteBackWindow) {
        ::sync_file_range(file_.get(), static_cast<off64_t>(flushed_),
                          static_cast<off64_t>(written_ - flushed_), SYNC_FILE_RANGE_WRITE);
        if (flushed_ > settled_) {
            ::sync_file_range(
                file_.get(), static_cast<off64_t>(settled_), static_cast<off64_t>(flushed_ - settled_),
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            settled_ = flushed_;
        }
        flushed_ = written_;
    }
}

// To be called once, after the last write, as it closes the file. Returns whether an item was
// there before.
bool Upload::commit(const std::optional<timespec>& modified) {
    // Files are world-readable like those the share's owner copies in by hand.
    ::fchmod(file_.get(), 0644);
    // Set after all the data, since each write would change the modification time again.
    if (modified) {
        const timespec times[2] = {*modified, *modified};
        if (::futimens(file_.get(), times) != 0) {
            failWith(errno, "futimens");
        }
    }
    // sync_file_range is only a head start: it syncs no metadata and promises nothing. The one fdatasync
    // makes the contents and the size durable before the rename publishes the file; the folder's fsync
    // afterwards makes the rename durable (journaling file systems commit the times set above with it).
    if (::fdatasync(file_.get()) != 0) {
        failWith(errno, "fdatasync");
    }
    if (temp_.empty()) {
        linkAnonymous();
    }
    file_ = FileDescriptor();
    const int folder = target_.folder.get();
    struct stat st {};
    // Checked again because a folder may have appeared under this name during the upload. Links
    // are followed here, so a link to a folder is refused as well.
    if (::fstatat(folder, target_.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        throw HttpError(409, "a folder has this name");
    }
    // Looks at the link itself this time, so a link to nothing also counts as existing.
    const bool existed = ::fstatat(folder, target_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (::renameat(folder, temp_.c_str(), folder, target_.name.c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            throw HttpError(409, "the folder changed during the upload");
        }
        failWith(err, "rename");
    }
    // The temporary name is gone after the rename; cleared, it keeps the destructor from unlinking
    // it.
    temp_.clear();
    // The folder is opened anew because fsync does not work on an O_PATH descriptor. The file is
    // already in place by now, so a failure here is not reported.
    const FileDescriptor sync(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync.get() >= 0) {
        ::fsync(sync.get());
    }
    return existed;
}

// Reads a date with a time and a required zone, and returns it in UTC.
// "2024-03-01T12:00:00.5+02:00" becomes 10:00:00 on that day with 500000000 nanoseconds.
std::optional<timespec> parseIsoDate(std::string_view text) {
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > text.size()) {
            return false;
        }
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    // The size is tested before the separators are indexed; digits checks its own range.
    if (!digits(0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
        !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
        return std::nullopt;
    }
    // Second 60 allows for a leap second, which timegm carries into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // The first digit counts hundreds of millions of nanoseconds, so ".25" gives 200000000 +
        // 50000000. After nine digits scale is 0, and further ones are read but add nothing.
        long scale = 100000000;
        const std::size_t begin = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == begin) {
            return std::nullopt;
        }
    }
    long offset = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(pos + 4, 2, om)) {
            return std::nullopt;
        }
        // For "+02:00" this is 7200. It is subtracted below, because a local time ahead of UTC is
        // later on the clock than UTC.
        offset = (text[pos] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone makes the whole text invalid.
    if (pos != text.size()) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    timespec t{};
    // timegm reads the fields as UTC; mktime would apply the server's own time zone.
    t.tv_sec = ::timegm(&tm) - offset;
    t.tv_nsec = nanos;
    return t;
}

// Writes UTC with three decimals, in a form parseIsoDate accepts. Nanoseconds are cut off, not
// rounded: 1999999 becomes .001.
std::string formatIsoDate(const timespec& t) {
    std::tm tm{};
    const time_t seconds = t.tv_sec;
    ::gmtime_r(&seconds, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(t.tv_nsec / 1000000));
    return buf;
}

}  // namespace kestrune::server
