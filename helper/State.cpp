/*
 * Keeps the table of hosts and their owners on disk as one JSON object. saveState writes the text
 * that encodeState builds, and loadState reads it back, checking each entry again because the file
 * may hold anything. The two are not exact mirrors: an entry without an owner can be loaded but is
 * left out on writing, so a load followed by a save drops it.
 */
#include "helper/State.h"

#include "helper/FileIo.h"
#include "helper/Json.h"
#include "helper/Validation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrune::helper {

namespace {

// Creates each parent in turn: "/a/b/c" gives "/a", "/a/b", then "/a/b/c". The search starts at 1
// to skip the leading slash, and a folder that already exists just makes its mkdir fail
// harmlessly.
void makeFolders(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string prefix = slash == std::string::npos ? folder : folder.substr(0, slash);
        ::mkdir(prefix.c_str(), 0755);
        if (slash == std::string::npos) {
            return;
        }
    }
}

}  // namespace

Mapping mappingOf(const State& state) {
    Mapping map;
    for (const auto& [host, entry] : state) {
        map.emplace(host, entry.address);
    }
    return map;
}

State loadState(const HelperPaths& paths) {
    State state;
    try {
        const auto bytes = io::readFile(paths.stateFile(), "state");
        if (!bytes) {
            return state;
        }
        const auto json = parseJson(*bytes);
        const JsonValue::Object* members = json ? json->object() : nullptr;
        if (members == nullptr) {
            return state;
        }
        for (const auto& [host, value] : *members) {
            Entry entry;
            if (const std::string* bare = value.string()) {
                entry.address = *bare;  // the older format: nobody's
            } else {
                const JsonValue* address = value.member("address");
                const JsonValue* uid = value.member("uid");
                const JsonValue::Object* fields = value.object();
                // Exactly two fields with both names found leaves no room for a third. uid_t(-1)
                // is excluded because system calls use it for "no user"; with a 32-bit uid_t the
                // highest accepted id is 4294967294.
                if (fields == nullptr || fields->size() != 2 || address == nullptr ||
                    address->string() == nullptr || uid == nullptr || uid->integer() == nullptr ||
                    *uid->integer() < 0 || *uid->integer() >= static_cast<std::int64_t>(uid_t(-1))) {
                    return {};  // not a state file at all
                }
                entry.address = *address->string();
                entry.owner = static_cast<uid_t>(*uid->integer());
            }
            // A bad host or address costs only its own entry, while a value of the wrong shape
            // above discards everything collected so far.
            if (isValidEntry(host, entry.address)) {
                state.emplace(host, std::move(entry));
            }
        }
    } catch (...) {
        return {};
    }
    return state;
}

std::string encodeState(const State& state) {
    // Entries without an owner are never written: whatever writes the state has taken them back.
    std::string text = "{";
    for (const auto& [host, entry] : state) {
        if (!entry.owner) {
            continue;
        }
        // Longer than "{" means an entry is already written. Testing the text rather than a
        // position keeps the commas right when the first entries are skipped.
        if (text.size() > 1) {
            text += ',';
        }
        text += jsonQuote(host) + R"(:{"address":)" + jsonQuote(entry.address) +
                ",\"uid\":" + std::to_string(*entry.owner) + "}";
    }
    return text + "}";
}

void saveState(const HelperPaths& paths, const State& state) {
    const std::string file = paths.stateFile();
    const auto slash = file.rfind('/');
    // A bare file name, or one directly under "/", has no folder to create.
    if (slash != std::string::npos && slash > 0) {
        makeFolders(file.substr(0, slash));
    }
    int step = 0;
    const std::string temporary = file + ".tmp";
    if (io::replaceFile(file, temporary, encodeState(state), 0644, false, step) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace kestrune::helper
