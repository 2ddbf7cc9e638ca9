// The process's own figures for /metrics, read from /proc.
#include "server/process_figures.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>
#include <string_view>

namespace talvorin {

namespace {

// The system's boot time in Unix seconds, read once.
double boot_time() {
    static const double seconds = [] {
        double t = 0;
        if (FILE* s = std::fopen("/proc/stat", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, s)) {
                unsigned long long btime = 0;
                if (std::sscanf(line, "btime %llu", &btime) == 1) {
                    t = static_cast<double>(btime);
                    break;
                }
            }
            std::fclose(s);
        }
        return t;
    }();
    return seconds;
}

}  // namespace

ProcessFigures process_figures() {
    ProcessFigures p;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (FILE* f = std::fopen("/proc/self/stat", "r")) {
        char buf[1024];
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        // The fields after the command name, which is in parentheses and may hold spaces.
        std::string_view text(buf, n);
        auto close = text.rfind(')');
        if (close != std::string_view::npos) {
            unsigned long long utime = 0, stime = 0, start = 0, vsize = 0;
            long long rss = 0;
            // Fields 3 on: state, then numbers; utime is 14, stime 15, starttime 22, vsize 23,
            // rss 24.
            if (std::sscanf(buf + close + 2,
                            "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d "
                            "%*d %*d %*d %llu %llu %lld",
                            &utime, &stime, &start, &vsize, &rss) == 5) {
                p.cpu_seconds = static_cast<double>(utime + stime) / ticks;
                p.virtual_bytes = static_cast<double>(vsize);
                p.resident_bytes = static_cast<double>(rss) * page;
                p.start_time = boot_time() + static_cast<double>(start) / ticks;
            }
        }
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        std::size_t count = 0;
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++count;
        }
        closedir(d);
        p.open_fds = static_cast<double>(count > 0 ? count - 1 : 0);  // less the listing's own
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) p.max_fds = static_cast<double>(limit.rlim_cur);
    return p;
}

}  // namespace talvorin
