#pragma once

#include <filesystem>

namespace kestrune::server {

// Writes a demo world into `folder` unless it is there already: config.json (user anna/anna-pw, the shares
// "Projekte" (read-write, with folders and files) and "Archiv" (read-only), one tunnel target with an icon),
// a test CA (ca.pem, ca.key) and a certificate for localhost/127.0.0.1 signed by it. Existing files are kept,
// so a second run serves what the first one left. Returns the configuration file. Throws std::runtime_error.
std::filesystem::path prepareDemo(const std::filesystem::path& folder);

}  // namespace kestrune::server
