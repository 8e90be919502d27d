// Feeds arbitrary bytes as the existing hosts file to the helper's rewrite, on a scratch root in memory. Text
// that is not UTF-8 is refused and left byte for byte as it was; anything else is replaced by exactly the
// rewritten text, and no temporary file stays behind.
#include "helper/Failure.h"
#include "helper/HostsFile.h"
#include "helper/Json.h"
#include "helper/State.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrune::helper;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const HelperPaths& paths() {
    static const HelperPaths p = [] {
        const char* shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        const std::string root = std::string(shm) + "/kestrune-fuzz-hosts-" + std::to_string(::getpid());
        ::mkdir(root.c_str(), 0700);
        ::mkdir((root + "/etc").c_str(), 0700);
        return HelperPaths{root, "/state.json"};
    }();
    // Registered once `p` exists, so it runs before `p` is destroyed.
    static const bool cleanup = (std::atexit([] {
                                     ::unlink(paths().hostsFile().c_str());
                                     ::rmdir((paths().root + "/etc").c_str());
                                     ::rmdir(paths().root.c_str());
                                 }),
                                 true);
    (void)cleanup;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(paths().hostsFile(), std::ios::binary | std::ios::trunc);
        out << input;
    }
    const Mapping map{{"srv.intern", "127.77.152.15"}, {"Backup", "127.77.7.9"}};
    bool refused = false;
    try {
        writeHostsBlock(paths(), map);
    } catch (const Failure&) {
        refused = true;
    }
    const std::string after = readAll(paths().hostsFile());
    check(::access(paths().hostsTemporary().c_str(), F_OK) != 0);
    if (!isValidUtf8(input)) {
        check(refused && after == input);
    } else {
        check(!refused && after == rewriteHostsText(input, map));
        check(isValidUtf8(after));
    }
    return 0;
}
