#pragma once

#include <sys/types.h>

#include <string>

namespace kestrune::helper {

// Any thread, not shared. A connected peer, pinned by a pidfd so that its process id cannot be recycled
// under us while we inspect it.
struct PinnedPeer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    int pidfd = -1;  // owned; closed by closePeer
};

// Reads the connecting process's credentials and pins it. False when the peer cannot be identified (it has
// exited already, or the credentials are missing).
bool pinPeer(int socketFd, PinnedPeer& out);
// What pinPeer falls back to on kernels without SO_PEERPIDFD (before 6.5): pins by the process number.
bool pinPeerByNumber(int socketFd, PinnedPeer& out);
void closePeer(PinnedPeer& peer);

// True when the pinned process still runs and its executable is the same file (device and inode) as
// `expectedExecutable`, and that file is trusted (see isTrustedExecutable).
bool peerRunsExecutable(const PinnedPeer& peer, const std::string& expectedExecutable);

// True when `path` names a regular file owned by root and writable by nobody else, and no folder on the way
// to it (given path and resolved path alike) lets anybody but root swap an entry: each is owned by root
// and not writable by group or others unless sticky.
bool isTrustedExecutable(const std::string& path);

}  // namespace kestrune::helper
