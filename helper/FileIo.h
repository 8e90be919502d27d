#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::helper::io {

// Reads the whole file. Answers nullopt when it does not exist; throws Failure (with `what` in the text)
// on any other error.
std::optional<std::string> readFile(const std::string& path, const std::string& what);

// Writes all of `data` to fd (retrying short writes and EINTR); answers 0 or the errno of the failure.
int writeAll(int fd, std::string_view data, long long offset = -1);

// fsync of the folder that holds `path`, so a rename into it survives a power loss. Answers 0 or errno.
int syncParentFolder(const std::string& path);

// Writes `data` to `path` through `temporary` in the same folder: write, set mode/owner, fsync, rename,
// fsync the folder. Answers 0 or errno; `failedStep` names the step (0 write, 1 attributes, 2 rename).
// The temporary file is removed again on failure before the rename.
int replaceFile(const std::string& path, const std::string& temporary, std::string_view data, unsigned mode,
                bool setRootOwner, int& failedStep);

}  // namespace kestrune::helper::io
