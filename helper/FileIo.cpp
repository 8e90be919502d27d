#include "helper/FileIo.h"

#include "helper/Failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::helper::io {

std::optional<std::string> readFile(const std::string& path, const std::string& what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw Failure(what + ": " + describeErrno(errno));
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw Failure(what + ": " + describeErrno(err));
        }
        if (n == 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

int writeAll(int fd, std::string_view data, long long offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = offset < 0 ? ::write(fd, data.data() + done, data.size() - done)
                                     : ::pwrite(fd, data.data() + done, data.size() - done,
                                                static_cast<off_t>(offset + static_cast<long long>(done)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int syncParentFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

int replaceFile(const std::string& path, const std::string& temporary, std::string_view data, unsigned mode,
                bool setRootOwner, int& failedStep) {
    failedStep = 0;
    // A file of that name left by an earlier, interrupted attempt is replaced: unlink first so that O_EXCL
    // never follows a link planted there.
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    const auto fail = [&](int step, int err) {
        ::close(fd);
        ::unlink(temporary.c_str());
        failedStep = step;
        return err;
    };
    if (const int err = writeAll(fd, data); err != 0) {
        return fail(0, err);
    }
    if (::fchmod(fd, mode) != 0) {
        return fail(1, errno);
    }
    if (setRootOwner && ::fchown(fd, 0, 0) != 0) {
        return fail(1, errno);
    }
    // The data must be on disk before the name points at it; otherwise a power loss right after the rename
    // can leave an empty file under the real name.
    if (::fsync(fd) != 0) {
        return fail(0, errno);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return err;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        failedStep = 2;
        return errno;  // the caller decides about the temporary file (it may still use it)
    }
    syncParentFolder(path);  // the rename is done; a failed folder sync cannot be undone and is not an error
    return 0;
}

}  // namespace kestrune::helper::io
