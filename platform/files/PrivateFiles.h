#pragma once

#include <QString>

namespace kestrune::platform {

// Folders and files of ours hold account data (share paths, local copies): other local users may not read
// them, whatever the umask. Both functions tighten what exists already.

// Creates `path` and every missing folder above it with mode 0700 and sets 0700 on `path` itself. Throws
// Error(Posix) when it cannot.
void makePrivateFolder(const QString& path);

// For a folder that guards what is in it (sockets, locks): creates `path` 0700 (and missing parents), and
// refuses (Error(Posix, EPERM)) when it is a link, not a folder, or another user's, or when the folder
// holding it belongs to another user but root (who could swap it for a folder of theirs); tightens it to
// 0700. Throws Error(Posix) when it cannot.
void makeOwnPrivateFolder(const QString& path);

// The application's folder for its lock and sockets (the single instance, the drives' control sockets):
// "<runtime>/kestrune". <runtime> is the session's runtime folder as Qt finds it ($XDG_RUNTIME_DIR, else its
// own <temp>/runtime-<user>); when Qt has none (XDG_RUNTIME_DIR unset and that folder another user's) it is
// <temp>/kestrune-<uid>, which makeOwnPrivateFolder accepts only when it is ours. Never empty, never built
// from an empty base.
QString appRuntimeFolder();

// Sets 0600 on `path` when it exists (nothing when it does not). Throws Error(Posix) when it cannot.
void makePrivateFile(const QString& path);

}  // namespace kestrune::platform
