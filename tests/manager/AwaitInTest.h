#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>

namespace kestrune::testsupport {

// QCoro::waitFor (0.8) never returns when the task throws: the exception stays in a discarded task and
// its event loop keeps running. run() waits the same way but hands the exception on to the test.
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
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}
}  // namespace detail

template <typename T>
T run(QCoro::Task<T> task) {
    std::exception_ptr error;
    auto result = QCoro::waitFor(detail::capture(std::move(task), &error));
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

}  // namespace kestrune::testsupport
