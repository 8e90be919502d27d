#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::helper {

// Runs the executable at `path` with `arguments` (no shell), standard output and error on /dev/null and
// standard input reading `input` (or /dev/null when empty), and waits for it. Answers its exit status, or -1
// when it could not be started or did not end within `limit` (it is then killed), so a hanging tool cannot
// hold the helper's queue.
int runTool(const std::string& path, const std::vector<std::string>& arguments,
            std::chrono::milliseconds limit = std::chrono::seconds(10), std::string_view input = {});

}  // namespace kestrune::helper
