// The asynchronous runtime: one I/O context run by one worker thread per processor.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace talvorin {

// Keeps request-sized buffers (up to a few MiB) in the heap and freed memory around for the
// next request, instead of mapping, faulting in and unmapping fresh pages every time.
void tune_allocator();

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context();
    // Runs the context on every worker (the calling thread is one of them) until it stops.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvorin
