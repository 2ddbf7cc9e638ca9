// Worker threads of the runtime.
#include "net/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <malloc.h>
#include <thread>
#include <vector>

namespace talvorin {

struct Runtime::Impl {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    boost::asio::io_context context{static_cast<int>(threads)};
};

void tune_allocator() {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

Runtime::Runtime() : impl_((tune_allocator(), std::make_unique<Impl>())) {}
Runtime::~Runtime() = default;

boost::asio::io_context& Runtime::context() { return impl_->context; }

void Runtime::run() {
    auto guard = boost::asio::make_work_guard(impl_->context);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < impl_->threads; ++i) {
        workers.emplace_back([this] { impl_->context.run(); });
    }
    impl_->context.run();
    for (auto& t : workers) t.join();
}

}  // namespace talvorin
