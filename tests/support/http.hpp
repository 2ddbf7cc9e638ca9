// A blocking HTTP client for tests (libcurl easy), with h2c prior knowledge on request.
#pragma once

#include <string>
#include <vector>

namespace talvorin::test {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
    std::string body;
    std::string error;  // transport failure

    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct HttpCall {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool h2c = false;
};

HttpReply http(const HttpCall& call);
HttpReply get(const std::string& url);

}  // namespace talvorin::test
