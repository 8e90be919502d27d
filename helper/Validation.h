#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::helper {

// A request may map at most this many hosts.
inline constexpr std::size_t kMaxEntries = 50;

// Host names: a first label of 1–63 letters, digits or hyphens not starting with a hyphen, then any number of
// "." + 1–63 letters, digits or hyphens, at most 253 characters in all; the address must pass isValidAddress.
// Whole-text match: no trailing line feed or other byte slips through, so a host can never add a line of its
// own to the hosts file.
bool isValidEntry(std::string_view host, std::string_view address);

// 127.77.C.D with C in 0…255 and D in 1…254, written in plain dotted decimal only: four non-empty parts,
// digits only, no leading zeros.
bool isValidAddress(std::string_view address);

}  // namespace kestrune::helper
