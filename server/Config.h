#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune::server {

// Any thread, not shared. A configuration file that cannot be used; the message names the key and the file.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any thread, not shared. One account that may sign in.
struct User {
    std::string name;
    std::string password;
};

// Any thread, not shared. One share: a folder on disk offered to the listed users.
struct Share {
    std::string name;
    std::filesystem::path root;  // canonical, existing folder
    bool readOnly = false;
    std::optional<std::string> description;
    std::optional<std::string> driveLetter;
    std::vector<std::string> users;
};

// Any thread, not shared. One tunnel target of one user.
struct Tunnel {
    std::string name;
    std::string address;  // empty: the server cannot reach the target either
    std::vector<std::uint16_t> ports;
    std::optional<std::filesystem::path> icon;
    std::string json;  // the target as /api/tunnels lists it (every field but "icon")
};

// Any thread, not shared (read-only once loaded, so threads may share a const instance).
struct Config {
    std::optional<std::string> productName, productVersion, licensedTo;
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 0;
    std::filesystem::path certificate, key;
    std::vector<User> users;
    std::vector<Share> shares;
    std::map<std::string, std::vector<Tunnel>> tunnels;  // by user name
    bool control = false;
    // "limits": connections served at once once their TLS handshake is done (more wait in the kernel's queue
    // until one ends); connections from one client address (below the limit, so that one address cannot take
    // every place; high, since each tunnel connection of a client is a connection of its own); how long a new
    // connection may take for its TLS handshake and its first request byte; how long a request's header may
    // take once its first byte arrived.
    std::size_t maxConnections = 256;
    std::size_t maxConnectionsPerAddress = 224;
    std::chrono::seconds handshakeTimeout{10};
    std::chrono::seconds headerTimeout{30};

    const User* user(std::string_view name) const;
    const Share* share(std::string_view name) const;
    bool maySee(const User& user, const Share& share) const;
    const Tunnel* tunnel(const User& user, std::string_view name) const;
    const std::vector<Tunnel>& tunnelsOf(const User& user) const;
};

// Reads a configuration file; relative paths in it are taken relative to the file's folder.
// Throws ConfigError.
Config loadConfig(const std::filesystem::path& file);

}  // namespace kestrune::server
