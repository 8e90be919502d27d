#pragma once

#include "KestruneFileProvider/ErrorMapping.h"
#include "base/Async.h"
#include "base/Error.h"
#include "platform/log/Log.h"

#include <QString>

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>

namespace kestrune::detail {

using kestrune::launch;
using kestrune::NextTurn;

// Main-thread only. The one shape of every entry point of the extension: it has returned to the system before
// any of this runs (one turn of the event loop); the work's failure, whatever it is, is caught, logged as
// "<action> <subject>: <description>" (unless `action` is null; without a subject "<action>: …") and mapped through the one error table;
// exactly one of `succeed` and `fail` is called, once. Started with launch(); every argument is a named value
// owned by the coroutine.
template <typename T>
QCoro::Task<void> runEntryPoint(const char* action, QString subject, std::function<QCoro::Task<T>()> work,
                                std::function<void(T)> succeed, std::function<void(const Error&)> fail) {
    co_await NextTurn{};
    std::optional<T> value;
    std::optional<Error> failure;
    try {
        value = co_await work();
    } catch (...) {
        failure = currentExceptionAsError(std::current_exception());
    }
    if (failure) {
        if (action && subject.isEmpty()) {
            log::error("%s: %s", action, qUtf8Printable(failure->description()));
        } else if (action) {
            log::error("%s %s: %s", action, qUtf8Printable(subject), qUtf8Printable(failure->description()));
        }
        fail(mapError(*failure));
        co_return;
    }
    succeed(std::move(*value));
}

}  // namespace kestrune::detail
