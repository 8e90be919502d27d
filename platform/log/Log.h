#pragma once

#include <QString>

#include <functional>

namespace kestrune::log {

// Thread-safe. The system log of the application and the extension: subsystem "de.halvorn-it.KestruneMac",
// category "Kestrune", written to the journal through syslog and to stderr when that is a terminal.
// Formats are printf-style; QString arguments go in as qUtf8Printable(...).

enum class Level { Info, Error };

void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests observe the lines written; an empty function removes the sink. The sink runs on the logging thread.
using Sink = std::function<void(Level, const QString&)>;
void setSink(Sink sink);

inline constexpr const char* kSubsystem = "de.halvorn-it.KestruneMac";
inline constexpr const char* kCategory = "Kestrune";

}  // namespace kestrune::log
