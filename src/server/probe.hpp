// A background TCP reachability test of an upstream host, for the log only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <string_view>

namespace talvorin {

// "host:port" of an upstream base URL: the port it names, else 443 for https, 80 for http.
std::string probe_target(std::string_view base_url);

// Starts a detached probe of `target` ("host:port") limited to 5 seconds and returns at once.
void probe_upstream(const boost::asio::any_io_executor& executor, std::string target);

}  // namespace talvorin
