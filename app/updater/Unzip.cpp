/*
 * Unpacks a zip archive entry by entry, in archive order, and refuses it as a whole at the first
 * entry that breaks a rule. unzip() splits each path into checked pieces, walks from the
 * destination's descriptor down one folder at a time and creates the last piece there. Because
 * each step is opened relative to the previous descriptor and without following links, a link
 * unpacked earlier cannot redirect a later entry. Link targets are checked twice: as text before
 * the link is made, and on disk after the last entry.
 */
#include "app/updater/Unzip.h"

#include "app/updater/UpdateError.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestrune::updater {
namespace {

[[noreturn]] void fail() {
    throw UpdateError::make(UpdateError::unzip);
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so its destructor does not close the descriptor that moved here.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // Marks the object as empty, so a second reset() or the destructor does not close a number
        // the system may have given out again.
        fd_ = -1;
    }

private:
    int fd_;
};

// Splits an entry path into its pieces; "." pieces and empty pieces (doubled or trailing "/") drop out.
// Absolute paths and ".." pieces are refused.
std::vector<std::string> entryPieces(const std::string& path) {
    if (path.empty() || path.front() == '/') {
        fail();
    }
    std::vector<std::string> pieces;
    size_t start = 0;
    // "<=" lets a last empty piece through, and `start` ends one past the size. "a//b/" yields
    // "a", "", "b" and "", of which "a" and "b" are kept.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        std::string piece = path.substr(start, end - start);
        if (piece == "..") {
            fail();
        }
        if (!piece.empty() && piece != ".") {
            pieces.push_back(std::move(piece));
        }
        start = end + 1;
    }
    // A path such as "." or "./" leaves nothing and would name the destination itself.
    if (pieces.empty()) {
        fail();
    }
    return pieces;
}

// A link's target, resolved by text from the folder holding the link, must stay inside the top folder.
void checkLinkTarget(const std::vector<std::string>& linkPieces, const std::string& target) {
    // A link needs a folder above it. This also guarantees that `resolved` starts with at least
    // one piece, so pop_back() below has something to remove.
    if (target.empty() || target.front() == '/' || linkPieces.size() < 2) {
        fail();
    }
    std::vector<std::string> resolved(linkPieces.begin(), linkPieces.end() - 1);
    size_t start = 0;
    while (start <= target.size()) {
        const size_t end = std::min(target.find('/', start), target.size());
        const std::string piece = target.substr(start, end - start);
        if (piece == "..") {
            // For the link App/a/x, "../b" goes from [App, a] to [App] to [App, b] and passes.
            // "../../App/b" empties the list on its second ".." and is refused, although it would
            // come back inside.
            resolved.pop_back();
            if (resolved.empty()) {
                fail();
            }
        } else if (!piece.empty() && piece != ".") {
            resolved.push_back(piece);
        }
        start = end + 1;
    }
}

// Opens the folder `name` below `parent`, making it when missing; never follows a symbolic link.
Fd openFolder(int parent, const std::string& name) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing name leads to mkdirat(). A symbolic link or a file in this place gives
    // another error and ends in fail().
    if (fd < 0 && errno == ENOENT) {
        // EEXIST is tolerated because the second open decides whether what stands there is a real
        // folder. New folders get 0700 whatever the archive says.
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
            fail();
        }
        fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        fail();
    }
    return Fd(fd);
}

// write() may take only part of the data, so the pointer and the remaining length move on by what
// was really written.
void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail();
        }
        data += n;
        length -= size_t(n);
    }
}

// Links that escape only through other links (a/up -> .., a/x -> up/..) are found by resolving each one on
// disk once everything is in place. Dangling links are refused as well: a bundle has no use for them.
void checkResolvedLinks(const std::filesystem::path& root) {
    std::error_code ec;
    char rootReal[PATH_MAX];
    // realpath() below returns paths free of links, so the root must be resolved too; otherwise a
    // destination reached through a link would match none of them.
    if (!::realpath(root.c_str(), rootReal)) {
        fail();
    }
    const std::string rootText = rootReal;
    // The iterator does not descend into linked folders by default, so the walk stays within the
    // unpacked tree and meets each link as an entry of its own.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) {
            continue;
        }
        const std::filesystem::path relative = it->path().lexically_relative(root);
        // For root /t/u and the link App/a/x, this is /t/u/App: a link has to stay in its own top
        // folder, not just below the root.
        const std::string top = rootText + "/" + relative.begin()->string();
        char real[PATH_MAX];
        // Also fails for links that form a loop.
        if (!::realpath(it->path().c_str(), real)) {
            fail();
        }
        const std::string resolved = real;
        // The added "/" matters: /t/u/App2/f starts with /t/u/App but lies outside it.
        if (resolved != top && resolved.rfind(top + "/", 0) != 0) {
            fail();
        }
    }
    // An iteration error ends the loop early; without this test the links not yet visited would
    // pass as checked.
    if (ec) {
        fail();
    }
}

}  // namespace

void unzip(const QString& archivePath, const QString& destination, const UnzipLimits& limits) {
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    // Zip is the only format enabled, so a file of another kind is not recognised and is refused.
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 1 << 16) !=
        ARCHIVE_OK) {
        fail();
    }
    const Fd root(::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        fail();
    }

    qint64 entries = 0;
    qint64 total = 0;
    std::vector<char> buffer(1 << 16);
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // Warnings count as failures too. The counter includes folders and links, and an archive
        // with exactly maxEntries entries still passes.
        if (status != ARCHIVE_OK || ++entries > limits.maxEntries) {
            fail();
        }
        const char* name = archive_entry_pathname(entry);
        if (!name || archive_entry_hardlink(entry)) {
            fail();
        }
        const std::vector<std::string> pieces = entryPieces(name);
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
            fail();
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // A missing target becomes an empty one, which checkLinkTarget() refuses; the
            // symlinkat() call further down therefore gets a real string.
            checkLinkTarget(pieces, target ? target : "");
        }

        Fd parent = openFolder(root.get(), pieces.front());
        if (pieces.size() == 1) {
            if (type != AE_IFDIR) {
                // The top level holds folders only (the bundle); a file there has no place in an update.
                fail();
            }
            continue;
        }
        // For App/a/b/f, App is already open, the loop opens a and b, and f is left as the leaf.
        // Each new folder is opened through the old `parent` before the assignment closes that
        // one.
        for (size_t i = 1; i + 1 < pieces.size(); ++i) {
            parent = openFolder(parent.get(), pieces[i]);
        }
        const std::string& leaf = pieces.back();
        if (type == AE_IFDIR) {
            // An existing folder is accepted, so a folder's entry may come after the entries of
            // its contents.
            openFolder(parent.get(), leaf);
            continue;
        }
        if (type == AE_IFLNK) {
            // Fails when the name is already taken, so a link cannot replace an earlier entry.
            if (::symlinkat(archive_entry_symlink(entry), parent.get(), leaf.c_str()) != 0) {
                fail();
            }
            continue;
        }
        // Executable bits come from the archive; the owner may always read and write, nobody else writes.
        const mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
        // O_EXCL refuses a name that already exists, even as a dangling link. The umask may clear
        // bits of `mode` here, hence the fchmod() after the data. An archive mode of 0444 becomes
        // 0644, and 04775 becomes 0755 without the set-user-ID bit.
        const Fd file(
            ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.get() < 0) {
            fail();
        }
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n < 0) {
                fail();
            }
            if (n == 0) {
                break;
            }
            // Sums the bytes really unpacked over all files, not the sizes the archive declares,
            // and is tested before the chunk is written.
            total += n;
            if (total > limits.maxTotalBytes) {
                fail();
            }
            writeAll(file.get(), buffer.data(), size_t(n));
        }
        ::fchmod(file.get(), mode);
    }
    // Has to wait for the last entry, since a link may come before its target in the archive.
    checkResolvedLinks(std::filesystem::path(QFile::encodeName(destination).toStdString()));
}

}  // namespace kestrune::updater
