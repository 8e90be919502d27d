#include "helper/HostsFile.h"

#include "helper/Failure.h"
#include "helper/FileIo.h"
#include "helper/Json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

namespace kestrune::helper {

namespace {

// Length of a whitespace character (tab or a Unicode space separator) starting at text[i], else 0.
std::size_t spaceAt(std::string_view text, std::size_t i) {
    const auto rest = text.substr(i);
    if (rest.empty()) {
        return 0;
    }
    if (rest[0] == ' ' || rest[0] == '\t') {
        return 1;
    }
    static constexpr std::string_view kSpaces[] = {
        "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const auto space : kSpaces) {
        if (rest.substr(0, space.size()) == space) {
            return space.size();
        }
    }
    return 0;
}

// Length of a whitespace character ending at text[end - 1], else 0.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        if (spaceAt(text, end - length) == length) {
            return length;
        }
    }
    return 0;
}

std::string_view trimmed(std::string_view line) {
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end) {
        const std::size_t n = spaceAt(line.substr(0, end), begin);
        if (n == 0) {
            break;
        }
        begin += n;
    }
    while (end > begin) {
        const std::size_t n = spaceBefore(line.substr(0, end), end);
        if (n == 0 || end - n < begin) {
            break;
        }
        end -= n;
    }
    return line.substr(begin, end - begin);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Last resort where the hosts file is a mount point: overwrite its bytes. Writing the new text padded with
// line feeds to the old length first and cutting it afterwards means that an interruption in between leaves
// the new text followed by blank lines, never a mix of old and new lines.
void rewriteInPlace(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw Failure("Die Hosts-Datei kann nicht ersetzt werden: " + describeErrno(errno));
    }
    struct stat st {};
    std::string padded = text;
    if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) > padded.size()) {
        padded.append(static_cast<std::size_t>(st.st_size) - padded.size(), '\n');
    }
    int err = io::writeAll(fd, padded, 0);
    if (err == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        err = errno;
    }
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
    }
    ::close(fd);
    if (err != 0) {
        throw Failure("Die Hosts-Datei kann nicht geschrieben werden: " + describeErrno(err));
    }
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, feed - start));
        start = feed + 1;
    }
}

// Removes the managed block's lines (markers included) from `lines`, if there is a block.
//
// The block is the first end marker that has a begin marker above it, together with the nearest such
// begin marker. For a file with one block, or an end marker standing before every begin marker, that is
// the first begin and first end marker; but a stray begin marker above our block no longer takes the
// user's lines between the two with it, and a stray end marker at the top no longer keeps our own
// block from being found, which would add one more block on every apply.
void removeBlock(std::vector<std::string_view>& lines) {
    long begin = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trimmed(lines[i]);
        if (line == kBeginMarker) {
            begin = static_cast<long>(i);
        } else if (line == kEndMarker && begin >= 0) {
            lines.erase(lines.begin() + begin, lines.begin() + static_cast<long>(i) + 1);
            return;
        }
    }
}

}  // namespace

std::string rewriteHostsText(std::string_view text, const std::map<std::string, std::string>& map) {
    std::vector<std::string_view> lines = splitLines(text);
    removeBlock(lines);
    while (!lines.empty() && trimmed(lines.back()).empty()) {
        lines.pop_back();
    }

    std::vector<std::string> block;
    if (!map.empty()) {
        std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
        // Case-insensitive order; hosts equal but for case keep the map's (byte) order, so the text is
        // stable.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return lowered(a.first) < lowered(b.first); });
        block.emplace_back();
        block.emplace_back(kBeginMarker);
        for (const auto& [host, address] : entries) {
            block.push_back(address + " " + host);
        }
        block.emplace_back(kEndMarker);
    }

    std::string out;
    out.reserve(text.size() + block.size() * 40);
    bool first = true;
    const auto append = [&](std::string_view line) {
        if (!first) {
            out += '\n';
        }
        first = false;
        out += line;
    };
    for (const auto line : lines) {
        append(line);
    }
    for (const auto& line : block) {
        append(line);
    }
    out += '\n';
    return out;
}

std::set<std::string> namesOutsideBlock(std::string_view text) {
    std::vector<std::string_view> lines = splitLines(text);
    removeBlock(lines);
    std::set<std::string> names;
    for (std::string_view line : lines) {
        line = line.substr(0, line.find('#'));
        // Fields are separated by blanks (spaces and tabs, as the resolver reads them); the first is the
        // address, every further one a name of it.
        bool first = true;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
                ++i;
            }
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                ++i;
            }
            if (i > start) {
                if (!first) {
                    names.insert(lowered(line.substr(start, i - start)));
                }
                first = false;
            }
        }
    }
    return names;
}

void writeHostsBlock(const HelperPaths& paths, const std::map<std::string, std::string>& map) {
    const std::string path = paths.hostsFile();
    const auto current = io::readFile(path, "Die Hosts-Datei kann nicht gelesen werden");
    const std::string text = current.value_or(std::string());
    if (!isValidUtf8(text)) {
        throw Failure("Die Hosts-Datei ist kein gültiger UTF-8-Text und bleibt unverändert.");
    }
    const std::string updated = rewriteHostsText(text, map);

    const std::string temporary = paths.hostsTemporary();
    int step = 0;
    const int err = io::replaceFile(path, temporary, updated, 0644, true, step);
    if (err == 0) {
        return;
    }
    switch (step) {
        case 0:
            throw Failure("Die Hosts-Datei kann nicht geschrieben werden: " + describeErrno(err));
        case 1:
            throw Failure("Die Rechte der Hosts-Datei können nicht gesetzt werden: " + describeErrno(err));
        default:
            break;
    }
    ::unlink(temporary.c_str());
    if (err != EBUSY) {
        throw Failure("Die Hosts-Datei kann nicht ersetzt werden: " + describeErrno(err));
    }
    rewriteInPlace(path, updated);
}

}  // namespace kestrune::helper
