/*
 * Turns the exception that ended a spawned coroutine into one log line, and lets a cancelled
 * coroutine unwind by throwing operation_aborted, the one code that is logged at debug level
 * instead of as an error.
 */
#include "net/coro.hpp"

#include <boost/asio/this_coro.hpp>

namespace talvorin::net {

void report_end(const std::exception_ptr& e, const std::string& what) {
    try {
        // Rethrowing needs a non-null pointer; spawn() calls this only when one is set.
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
        if (ex.code() == boost::asio::error::operation_aborted) {
            logging::debug(logging::kServer, "{} ended: the client went away", what);
            return;
        }
        logging::error(logging::kServer, "{} failed: {}", what, ex.what());
    } catch (const std::exception& ex) {
        logging::error(logging::kServer, "{} failed: {}", what, ex.what());
    } catch (...) {
        logging::error(logging::kServer, "{} failed with an unknown exception", what);
    }
}

boost::asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

}  // namespace talvorin::net
