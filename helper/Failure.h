#pragma once

#include <stdexcept>
#include <string>

namespace kestrune::helper {

// Any thread, not shared. A failed step of an apply; what() is the German text the app shows its user.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

// A German description of a system error number, for replies ("Zugriff verweigert (13)").
std::string describeErrno(int err);

}  // namespace kestrune::helper
