#pragma once

namespace kestrune {

// Main-thread only. Registers the bundled icons (":/kestrune/…"); they live in a static library, whose
// resource object the linker would otherwise drop. Safe to call more than once.
void ensureResources();

}  // namespace kestrune
