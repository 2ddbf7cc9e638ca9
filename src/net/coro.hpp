// The coroutine conventions of the runtime: one completion token for awaited operations
// (errors as values, never thrown), and one way to start a coroutine that nobody awaits.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "logging.hpp"

namespace talvorin::net {

inline constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

// Logs what ended a spawned coroutine: an exception at ERROR naming `what`; a cancellation
// (the client went away) is an ordinary end.
void report_end(const std::exception_ptr& e, const std::string& what);

// Runs `work` on `executor` without waiting for it; an exception that escapes it is logged at
// ERROR naming `what` instead of vanishing.
template <class Executor>
void spawn(const Executor& executor, boost::asio::awaitable<void> work, std::string what) {
    boost::asio::co_spawn(executor, std::move(work),
                          [what = std::move(what)](const std::exception_ptr& e) {
                              if (e) report_end(e, what);
                          });
}

// As above; emitting `cancel` cancels what `work` is waiting for. The signal lives until
// `work` has ended.
template <class Executor>
void spawn(const Executor& executor, boost::asio::awaitable<void> work, std::string what,
           std::shared_ptr<boost::asio::cancellation_signal> cancel) {
    auto slot = cancel->slot();
    boost::asio::co_spawn(executor, std::move(work),
                          boost::asio::bind_cancellation_slot(
                              slot, [what = std::move(what),
                                     cancel = std::move(cancel)](const std::exception_ptr& e) {
                                  if (e) report_end(e, what);
                              }));
}

// An awaitable that yields `value` at once. A function that returns another coroutine's
// awaitable (rather than awaiting it in a frame of its own) answers with this when it needs
// no other.
template <class T>
boost::asio::awaitable<T> ready(T value) {
    co_return value;
}

// Throws the cancellation when the coroutine was cancelled while it waited: the caller's
// frames unwind instead of treating the aborted wait as an upstream failure.
boost::asio::awaitable<void> throw_if_cancelled();

}  // namespace talvorin::net
