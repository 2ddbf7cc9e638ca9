// The coroutine conventions of the runtime: one completion token for awaited operations
// (errors as values, never thrown), and one way to start a coroutine that nobody awaits.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "logging.hpp"

namespace talvorin::net {

inline constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

// Runs `work` on `executor` without waiting for it; an exception that escapes it is logged at
// ERROR naming `what` instead of vanishing.
template <class Executor>
void spawn(const Executor& executor, boost::asio::awaitable<void> work, std::string what) {
    boost::asio::co_spawn(
        executor, std::move(work), [what = std::move(what)](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logging::error(logging::kServer, "{} failed: {}", what, ex.what());
            } catch (...) {
                logging::error(logging::kServer, "{} failed with an unknown exception", what);
            }
        });
}

}  // namespace talvorin::net
