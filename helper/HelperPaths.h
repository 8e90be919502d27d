#pragma once

#include <string>

namespace kestrune::helper {

// Any thread, not shared. Where the helper reads and writes. Every path it touches on the system lies below
// `root` ("" on a real system), so tests run the real code against a scratch folder.
struct HelperPaths {
    std::string root;
    std::string statePath;  // absolute, below root

    std::string hostsFile() const { return root + "/etc/hosts"; }
    std::string hostsTemporary() const { return hostsFile() + ".kestrune-tmp"; }
    std::string stateFile() const { return root + statePath; }
    // Present while systemd-resolved / nscd run; the caches are flushed only then, so a flush never starts a
    // stopped service.
    std::string resolvedMarker() const { return root + "/run/systemd/resolve/io.systemd.Resolve"; }
    std::string nscdMarker() const { return root + "/run/nscd/socket"; }
    // The administrator's settings: which name suffixes tunnels may use.
    std::string configFile() const { return root + "/etc/kestrune/helper.json"; }
    // Present where logind keeps track of sessions; then a user's file tells whether it has one.
    std::string logindSeats() const { return root + "/run/systemd/seats"; }
    std::string logindUser(unsigned uid) const { return root + "/run/systemd/users/" + std::to_string(uid); }
};

}  // namespace kestrune::helper
