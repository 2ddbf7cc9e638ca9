// Child processes for integration tests, with output captured to files.
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace talvorin::test {

ScratchDir::ScratchDir() {
    // The random number keeps directories apart within one process, the process id between
    // processes.
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("talvorin-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when something cannot be removed.
    std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A file that does not exist yet reads as empty, so output can be polled before the child has
// created it.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Process::Process(std::vector<std::string> args, const std::filesystem::path& cwd,
                 std::vector<std::string> env) {
    // Numbers the capture files, so several processes can share one directory without overwriting
    // each other's output.
    static int counter = 0;
    auto base = cwd / (".proc" + std::to_string(counter++));
    out_path_ = base.string() + ".out";
    err_path_ = base.string() + ".err";
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (auto& extra : env) {
        // The key includes the '=', so `NO_COLOR=1` replaces an inherited NO_COLOR but leaves
        // NO_COLOR_X alone. Each entry must contain an '='.
        auto key = extra.substr(0, extra.find('=') + 1);
        std::erase_if(environment, [&](const std::string& s) { return s.starts_with(key); });
        environment.push_back(extra);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // _exit() skips the exit handlers and stream buffers inherited from the test process,
        // which would otherwise run or be flushed twice.
        if (::chdir(cwd.c_str()) != 0) _exit(127);
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // The pointers refer to strings in `args` and `environment`, and both arrays must end in a
        // null pointer. execve() does not search PATH, so the first argument has to be a path, and
        // a relative one is resolved from `cwd`.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

Process::~Process() {
    // A negative status means the child has not been reaped. After that its pid may belong to
    // another process and must not be signalled.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int Process::wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_ >= 0) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // An exit code of 3 gives 3, and death by SIGKILL gives 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void Process::kill(int signal) {
    // Only sends the signal. The status stays unknown until wait() collects it.
    if (status_ < 0) ::kill(pid_, signal);
}

std::string Process::out() const {
    return read_file(out_path_);
}
std::string Process::err() const {
    return read_file(err_path_);
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
    // Each round reads the whole file again, so text printed before the call is found too.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

// A TCP socket bound to an ephemeral loopback port, not listening; its port.
int bind_loopback(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

// A port for a server that binds it later. Ports handed out for port 0 (the fakes', and every
// client's own end) come from the ephemeral range, so one taken from there and closed could be
// given to a fake of another test before the server binds it: the test would then talk to that
// fake. A port below the range, tried free, is given to no one else.
int free_port() {
    int low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    constexpr int kFirst = 10000;
    thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; low > kFirst + 1000 && attempt < 100; ++attempt) {
        const int port = kFirst + static_cast<int>(random() % static_cast<unsigned>(low - kFirst));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<unsigned short>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    int fd = -1;
    int port = bind_loopback(fd);
    ::close(fd);
    return port;
}

int closed_port() {
    int fd = -1;
    return bind_loopback(fd);  // the socket stays open, bound and not listening
}

}  // namespace talvorin::test
