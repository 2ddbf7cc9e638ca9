// The process's own figures as a monitoring system expects them beside the proxy's.
#pragma once

namespace talvorin {

struct ProcessFigures {
    double cpu_seconds = 0;
    double start_time = 0;  // Unix seconds
    double resident_bytes = 0;
    double virtual_bytes = 0;
    double open_fds = 0;
    double max_fds = 0;
};

// Read from /proc/self now; a figure that cannot be read is 0.
ProcessFigures process_figures();

}  // namespace talvorin
