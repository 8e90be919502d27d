// Feeds arbitrary bytes as an update archive to the unpacker, in a scratch folder in memory. Whatever the
// entries are called and whatever their links say, nothing may appear outside the destination, and after a
// successful unpack every link must resolve inside the top folder it lies in. Failures are only the
// unpacker's own error.
#include "app/updater/Unzip.h"
#include "app/updater/UpdateError.h"
#include "base/Error.h"

#include <QString>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const fs::path& sandbox() {
    static const fs::path p = [] {
        const fs::path base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        fs::path p = base / ("kestrune-fuzz-unzip-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    // Registered once `p` exists, so it runs before `p` is destroyed.
    static const bool cleanup = (std::atexit([] {
                                     std::error_code ignored;
                                     fs::remove_all(sandbox(), ignored);
                                 }),
                                 true);
    (void)cleanup;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path archive = sandbox() / "update.zip";
    const fs::path destination = sandbox() / "unpacked";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    fs::remove_all(destination);
    fs::create_directory(destination);

    bool unpacked = true;
    try {
        // Small limits keep one input from writing much; the limit checks are exercised all the same.
        kestrune::updater::unzip(QString::fromStdString(archive.string()),
                                 QString::fromStdString(destination.string()), {1 << 20, 1000});
    } catch (const kestrune::Error& error) {
        check(kestrune::UpdateError::is(error, kestrune::UpdateError::unzip));
        unpacked = false;
    }

    std::size_t beside = 0;
    for (const auto& item : fs::directory_iterator(sandbox())) {
        ++beside;
        check(item.path() == archive || item.path() == destination);
    }
    check(beside == 2);

    if (unpacked) {
        char rootReal[PATH_MAX];
        check(::realpath(destination.c_str(), rootReal) != nullptr);
        for (auto it = fs::recursive_directory_iterator(destination);
             it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_symlink()) {
                continue;
            }
            const std::string top =
                std::string(rootReal) + "/" + it->path().lexically_relative(destination).begin()->string();
            char real[PATH_MAX];
            check(::realpath(it->path().c_str(), real) != nullptr);
            const std::string resolved = real;
            check(resolved == top || resolved.rfind(top + "/", 0) == 0);
        }
    }
    fs::remove_all(destination);
    return 0;
}
