// The asynchronous runtime: one worker thread per processor, each running its own I/O
// context. A connection lives on one worker from accept to close, and so do the outgoing
// transfers it makes, so a request never hops between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace talvorin {

// Keeps request-sized buffers (up to a few MiB) in the heap and freed memory around for the
// next request, instead of mapping, faulting in and unmapping fresh pages every time.
void tune_allocator();

// Raises the soft limit on open descriptors to the hard limit (each client and each upstream
// connection holds one) and returns the limit now in force.
std::uint64_t raise_descriptor_limit();

class Runtime {
public:
    // `workers` threads; 0: one per processor the process may run on (its affinity mask).
    explicit Runtime(unsigned workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first worker's context (start-up, the listener).
    boost::asio::io_context& context();
    // Every worker's context, the first included.
    const std::vector<boost::asio::io_context*>& contexts() const;
    // Runs every worker (the calling thread is the first) until they stop.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvorin
