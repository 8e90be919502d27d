/*
 * Decides which host names may be mapped. loadNamePolicy reads the suffix list through readTrusted
 * and parseJson, and falls back to the built-in defaults as a whole when a step fails. nameRefusal
 * then tests one name against that policy and against the names already mapped elsewhere. Both
 * sides are lower-cased, so the comparisons can be plain byte comparisons.
 */
#include "helper/NamePolicy.h"

#include "helper/Json.h"
#include "helper/Validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::helper {

namespace {

// Changes only ASCII letters, so the result does not depend on the locale.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return out;
}

void logIgnored(const std::string& path, const std::string& reason) {
    const std::string line =
        "de.halvorn-it.KestruneMac.helper: " + path + " " + reason + "; es gelten die Standard-Endungen\n";
    [[maybe_unused]] const auto written = ::write(2, line.data(), line.size());
}

// The file's bytes when it may be trusted: a regular file of root's that nobody else can write. A link is
// not followed, so nobody can point the path at a file of their own.
std::optional<std::string> readTrusted(const std::string& path, bool& present, std::string& reason) {
    present = false;
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer; the
    // S_ISREG test then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            present = true;
            reason = "nicht lesbar";
        }
        return std::nullopt;
    }
    present = true;
    struct stat st {};
    // Checks the open descriptor and not the path, so the file examined is the very one read
    // below, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        reason = "nicht verwendet: gehört nicht root oder ist für andere beschreibbar";
        return std::nullopt;
    }
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || data.size() > 65536) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

NamePolicy NamePolicy::defaults() {
    return NamePolicy{{"local", "internal", "lan", "intranet", "corp", "home.arpa"}};
}

NamePolicy loadNamePolicy(const HelperPaths& paths) {
    const std::string path = paths.configFile();
    bool present = false;
    std::string reason;
    const auto bytes = readTrusted(path, present, reason);
    if (!bytes) {
        if (present) {
            logIgnored(path, reason);
        }
        return NamePolicy::defaults();
    }
    const auto json = parseJson(*bytes);
    const JsonValue* list = json ? json->member("allowedSuffixes") : nullptr;
    const auto* suffixes = list ? std::get_if<JsonValue::Array>(&list->data) : nullptr;
    if (suffixes == nullptr) {
        logIgnored(path, "nicht verwendet: kein Objekt mit einer Liste \"allowedSuffixes\"");
        return NamePolicy::defaults();
    }
    NamePolicy policy;
    // An empty list is accepted and gives a policy without suffixes, under which nameRefusal
    // refuses every name.
    for (const JsonValue& value : *suffixes) {
        const std::string* text = value.string();
        std::string_view suffix = text ? std::string_view(*text) : std::string_view();
        if (!suffix.empty() && suffix[0] == '.') {
            suffix.remove_prefix(1);
        }
        // A suffix has the shape of a host name; anything else (empty, a lone dot) would allow every name.
        if (text == nullptr || !isValidEntry(suffix, "127.77.0.1")) {
            logIgnored(path, "nicht verwendet: ungültige Endung in \"allowedSuffixes\"");
            // One bad entry discards the whole list, including the suffixes already collected.
            return NamePolicy::defaults();
        }
        policy.suffixes.push_back(lowered(suffix));
    }
    return policy;
}

std::optional<std::string> nameRefusal(std::string_view host, const NamePolicy& policy,
                                       const std::set<std::string>& mappedElsewhere) {
    const std::string name = lowered(host);
    const std::string shown(host);
    if (name.find('.') == std::string::npos) {
        return "Name ohne Domäne nicht erlaubt: " + shown;
    }
    bool allowed = false;
    for (const auto& suffix : policy.suffixes) {
        // At least one label before the suffix, and the suffix starts at a label boundary.
        allowed = allowed || (name.size() > suffix.size() + 1 &&
                              name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                              name[name.size() - suffix.size() - 1] == '.');
    }
    if (!allowed) {
        return "Name nicht freigegeben: " + shown;
    }
    // Finds a match only if the set holds lower-case names, as `name` has been lower-cased.
    if (mappedElsewhere.count(name) != 0) {
        return "Name steht schon in der Hosts-Datei: " + shown;
    }
    return std::nullopt;
}

}  // namespace kestrune::helper
