// Starting the real binary in a scratch directory and reading what it printed.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace talvorin::test {

// A scratch working directory, removed at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

class Process {
public:
    Process(std::vector<std::string> args, const std::filesystem::path& cwd,
            std::vector<std::string> env = {});
    ~Process();
    // Waits up to `limit` for the exit; returns the status (128+signal), or -1 on time-out.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void kill(int signal);
    std::string out() const;
    std::string err() const;
    // Waits until standard output holds `text`.
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

// Polls `condition` until it holds or `limit` passes; whether it held.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A free loopback port (bound and released; good enough for tests run one at a time).
int free_port();
// A loopback port nothing listens on, held bound (never listening) for the rest of the test
// process: connections to it are refused, and no server started meanwhile can take it.
int closed_port();
std::string read_file(const std::filesystem::path& p);

}  // namespace talvorin::test
