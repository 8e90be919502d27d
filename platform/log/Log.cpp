/*
 * Formats a message once and passes the same text to syslog, to a terminal on stderr and to an
 * optional sink. error and info differ only in the level they give to write. The sink is the only
 * state guarded by the mutex.
 */
#include "Log.h"

#include "base/Mutex.h"

#include <syslog.h>
#include <unistd.h>
#include <cstdarg>
#include <cstdio>

namespace kestrune::log {
namespace {

Mutex sinkMutex;  // leaf lock
Sink sink GUARDED_BY(sinkMutex);

void write(Level level, const char* format, va_list args) {
    // The first vsnprintf only measures and uses up its argument list, so it gets a copy and args
    // stays valid for the second.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // QByteArray holds an extra byte for the terminator, so writing length + 1 bytes fits.
    QByteArray buffer(length > 0 ? length : 0, Qt::Uninitialized);
    if (length > 0) {
        std::vsnprintf(buffer.data(), size_t(length) + 1, format, args);
    }

    static const bool opened = [] {
        openlog(kSubsystem, LOG_PID, LOG_USER);
        return true;
    }();
    (void)opened;
    syslog(level == Level::Error ? LOG_ERR : LOG_INFO, "[%s] %s", kCategory, buffer.constData());
    if (isatty(STDERR_FILENO)) {
        std::fprintf(stderr, "%s %s\n", level == Level::Error ? "Fehler:" : "Info:", buffer.constData());
    }

    // Copied under the lock but called outside it, so a sink may log or call setSink without
    // deadlock.
    Sink current;
    {
        const MutexLock lock(sinkMutex);
        current = sink;
    }
    if (current) {
        current(level, QString::fromUtf8(buffer));
    }
}

}  // namespace

void error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(Level::Error, format, args);
    va_end(args);
}

void info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(Level::Info, format, args);
    va_end(args);
}

void setSink(Sink newSink) {
    const MutexLock lock(sinkMutex);
    sink = std::move(newSink);
}

}  // namespace kestrune::log
