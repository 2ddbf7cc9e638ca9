// Worker threads of the runtime.
#include "net/runtime.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>

namespace talvorin {

// Bodies up to the largest size the allocator lets stay in its heaps (32 MiB) reuse freed
// heap memory instead of mapping (and faulting in) fresh pages for every request; what lies
// free past 16 MiB at a heap's top goes back at once, and the rest when a large release
// asks for a trim.
void tune_allocator() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

namespace {

// The processors this process may run on (taskset, cgroups' cpusets), not the machine's.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    // hardware_concurrency() may return 0; at least one context must exist for front().
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Raises the soft limit to the hard one and returns the limit in force: soft 1024, hard 4096 gives
// 4096, or 1024 if refused. Zero means it could not be read.
std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

struct Runtime::Impl {
    explicit Impl(unsigned workers) {
        unsigned n = workers > 0 ? workers : usable_cpus();
        for (unsigned i = 0; i < n; ++i) {
            owned.push_back(std::make_unique<boost::asio::io_context>(1));
            contexts.push_back(owned.back().get());
        }
    }
    std::vector<std::unique_ptr<boost::asio::io_context>> owned;
    std::vector<boost::asio::io_context*> contexts;
};

Runtime::Runtime(unsigned workers) : impl_((tune_allocator(), std::make_unique<Impl>(workers))) {}
Runtime::~Runtime() = default;

boost::asio::io_context& Runtime::context() {
    return *impl_->contexts.front();
}

const std::vector<boost::asio::io_context*>& Runtime::contexts() const {
    return impl_->contexts;
}

void Runtime::run() {
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    // Without a guard, a context with no pending work would return from run() at once.
    for (auto* c : impl_->contexts) guards.push_back(boost::asio::make_work_guard(*c));
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
        workers.emplace_back([c = impl_->contexts[i]] { c->run(); });
    }
    impl_->contexts.front()->run();
    for (auto& t : workers) t.join();
}

}  // namespace talvorin
