#pragma once

namespace kestrune::platform {

// Raises this process's soft limit of open descriptors (RLIMIT_NOFILE) to its hard limit. The app holds two
// descriptors per tunnel connection plus its drives' sockets; the usual soft limit of 1 024 ran out under
// load while the hard limit allowed far more. Returns the soft limit now in force (-1 when unknown).
long raiseDescriptorLimit();

}  // namespace kestrune::platform
