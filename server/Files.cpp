#include "server/Files.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrune::server {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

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

// realpath(3) of an existing item; the errno on failure.
std::optional<fs::path> realPath(const fs::path& p, int& err) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) {
        err = errno;
        return std::nullopt;
    }
    fs::path out(resolved);
    ::free(resolved);
    return out;
}

bool isInside(const fs::path& root, const fs::path& p) {
    const std::string& r = root.native();
    const std::string& s = p.native();
    return s == r || (s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/');
}

fs::path join(const fs::path& root, const std::vector<std::string>& pieces) {
    fs::path p = root;
    for (const auto& piece : pieces) {
        p /= piece;
    }
    return p;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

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

ShareRef ShareRef::parent() const {
    ShareRef p = *this;
    if (!p.pieces.empty()) {
        p.pieces.pop_back();
    }
    return p;
}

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
        if (*piece == "." || *piece == ".." ||
            piece->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            throw HttpError(400, "path piece not allowed");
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

fs::path resolveExisting(const fs::path& root, const ShareRef& ref) {
    int err = 0;
    auto resolved = realPath(join(root, ref.pieces), err);
    if (!resolved) {
        if (err == ENOENT || err == ENOTDIR) {
            throw HttpError(404, "not found");
        }
        if (err == ELOOP || err == EACCES) {
            throw HttpError(403, errnoText(err));
        }
        throw HttpError(500, errnoText(err));
    }
    if (!isInside(root, *resolved)) {
        throw HttpError(403, "outside the share");
    }
    return *resolved;
}

fs::path resolveForWrite(const fs::path& root, const ShareRef& ref) {
    if (ref.isShareRoot()) {
        throw HttpError(403, "the share itself cannot be changed");
    }
    fs::path parent;
    try {
        parent = resolveExisting(root, ref.parent());
    } catch (const HttpError& e) {
        if (e.status() == 404) {
            throw HttpError(409, "parent folder does not exist");
        }
        throw;
    }
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw HttpError(409, "parent is not a folder");
    }
    fs::path leaf = parent / ref.pieces.back();
    if (::lstat(leaf.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        int err = 0;
        auto target = realPath(leaf, err);
        if (target && !isInside(root, *target)) {
            throw HttpError(403, "link points outside the share");
        }
    }
    return leaf;
}

std::string listFolderJson(const fs::path& root, const fs::path& folder) {
    struct Entry {
        std::string name;
        bool isFolder;
        std::uint64_t size;
        timespec modified;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        throw HttpError(ec == std::errc::not_a_directory ? 409 : 500, ec.message());
    }
    for (const auto& dirent : it) {
        std::string name = dirent.path().filename().string();
        if (name.starts_with(kUploadPrefix)) {
            continue;
        }
        struct stat st {};
        if (::lstat(dirent.path().c_str(), &st) != 0) {
            continue;  // vanished meanwhile
        }
        if (S_ISLNK(st.st_mode)) {
            int err = 0;
            auto target = realPath(dirent.path(), err);
            if (!target || !isInside(root, *target) || ::stat(target->c_str(), &st) != 0) {
                continue;
            }
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            continue;
        }
        entries.push_back({std::move(name), S_ISDIR(st.st_mode),
                           S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size), st.st_mtim});
    }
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

void makeFolder(const fs::path& target) {
    if (::mkdir(target.c_str(), 0755) != 0) {
        const int err = errno;
        throw HttpError(err == EEXIST ? 409 : err == ENOENT || err == ENOTDIR ? 409 : 500, errnoText(err));
    }
}

void removeItem(const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        throw HttpError(404, "not found");
    }
    std::error_code ec;
    fs::remove_all(target, ec);  // never follows links: a link is removed, not what it points to
    if (ec) {
        throw HttpError(500, ec.message());
    }
}

bool moveItem(const fs::path& from, const fs::path& to, bool overwrite) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        throw HttpError(404, "source not found");
    }
    if (isInside(from, to)) {
        throw HttpError(409, "a folder cannot be moved into itself");
    }
    const bool exists = ::lstat(to.c_str(), &st) == 0;
    if (exists && from == to) {
        return false;
    }
    if (exists) {
        if (!overwrite) {
            throw HttpError(412, "target exists");
        }
        std::error_code ec;
        fs::remove_all(to, ec);
        if (ec) {
            throw HttpError(500, ec.message());
        }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        throw HttpError(err == EINVAL || err == ENOTEMPTY || err == EISDIR || err == ENOTDIR ? 409 : 500,
                        errnoText(err));
    }
    return exists;
}

Upload::Upload(fs::path target) : target_(std::move(target)) {
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw HttpError(409, "a folder has this name");
    }
    std::string pattern = (target_.parent_path() / kUploadPrefix).string() + "XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) {
        throw HttpError(500, errnoText(errno));
    }
    temp_ = pattern;
}

Upload::~Upload() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
    }
}

void Upload::write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw HttpError(errno == ENOSPC || errno == EDQUOT ? 507 : 500, errnoText(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    // Start writing back what has piled up, so the fsync at commit finds little left to do and the disk
    // works while the network delivers the rest.
    constexpr std::uint64_t kWriteBackWindow = 8 << 20;
    if (written_ - flushed_ >= kWriteBackWindow) {
        ::sync_file_range(fd_, static_cast<off64_t>(flushed_), static_cast<off64_t>(written_ - flushed_),
                          SYNC_FILE_RANGE_WRITE);
        flushed_ = written_;
    }
}

bool Upload::commit(const std::optional<timespec>& modified) {
    // Files are world-readable like those the share's owner copies in by hand.
    ::fchmod(fd_, 0644);
    if (modified) {
        const timespec times[2] = {*modified, *modified};
        if (::futimens(fd_, times) != 0) {
            throw HttpError(500, errnoText(errno));
        }
    }
    if (::fsync(fd_) != 0) {
        throw HttpError(500, errnoText(errno));
    }
    ::close(fd_);
    fd_ = -1;
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw HttpError(409, "a folder has this name");
    }
    const bool existed = ::lstat(target_.c_str(), &st) == 0;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        throw HttpError(500, errnoText(errno));
    }
    temp_.clear();
    const int dir = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return existed;
}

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
    if (!digits(0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
        !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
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
        offset = (text[pos] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
        pos += 6;
    } else {
        return std::nullopt;
    }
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
    t.tv_sec = ::timegm(&tm) - offset;
    t.tv_nsec = nanos;
    return t;
}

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
