#pragma once

#include "base/Error.h"

#include <QCoro/QCoroTask>
#include <exception>
#include <optional>

namespace kestrune::test {

// QCoro::waitFor never returns when the task throws after it has suspended: the exception ends the helper
// coroutine before it stops the nested loop. These wrappers catch inside the coroutine and rethrow outside.
namespace detail {
template <typename T>
QCoro::Task<std::optional<T>> capture(QCoro::Task<T> task, std::exception_ptr* error) {
    try {
        co_return co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return std::nullopt;
}

inline QCoro::Task<bool> capture(QCoro::Task<void> task, std::exception_ptr* error) {
    try {
        co_await std::move(task);
        co_return true;
    } catch (...) {
        *error = std::current_exception();
    }
    co_return false;
}
}  // namespace detail

// Main-thread only, tests only. Runs the task to its end in a nested loop; its exception is rethrown here.
template <typename T>
T await(QCoro::Task<T> task) {
    std::exception_ptr error;
    auto result = QCoro::waitFor(detail::capture(std::move(task), &error));
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

// Tests only. The Error a task ended with; nothing when it succeeded.
template <typename T>
std::optional<Error> errorOf(QCoro::Task<T> task) {
    try {
        await(std::move(task));
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace kestrune::test
