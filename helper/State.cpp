#include "helper/State.h"

#include "helper/FileIo.h"
#include "helper/Json.h"
#include "helper/Validation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::helper {

namespace {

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

Mapping loadState(const HelperPaths& paths) {
    Mapping map;
    try {
        const auto bytes = io::readFile(paths.stateFile(), "state");
        if (!bytes) {
            return map;
        }
        const auto json = parseJson(*bytes);
        const JsonValue::Object* members = json ? json->object() : nullptr;
        if (members == nullptr) {
            return map;
        }
        for (const auto& [host, value] : *members) {
            if (value.string() == nullptr) {
                return {};  // not an object of strings at all
            }
        }
        for (const auto& [host, value] : *members) {
            if (isValidEntry(host, *value.string())) {
                map.emplace(host, *value.string());
            }
        }
    } catch (...) {
        return {};
    }
    return map;
}

void saveState(const HelperPaths& paths, const Mapping& map) {
    const std::string file = paths.stateFile();
    const auto slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        makeFolders(file.substr(0, slash));
    }
    int step = 0;
    const std::string temporary = file + ".tmp";
    if (io::replaceFile(file, temporary, jsonEncodeMap(map), 0644, false, step) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace kestrune::helper
