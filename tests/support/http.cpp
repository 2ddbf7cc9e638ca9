// libcurl easy calls for the integration tests.
#include "support/http.hpp"

#include <curl/curl.h>
#include <algorithm>

namespace talvorin::test {

// Compares exactly, so `name` must be lower-case as on_header() stores it. The first of several
// equal names wins, and a missing header looks like an empty one; has_header() tells them apart.
std::string HttpReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (k == name) return v;
    }
    return {};
}

bool HttpReply::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](auto& h) { return h.first == name; });
}

namespace {

// libcurl may call this many times for one body, and takes any return value other than the full
// size as an error that ends the transfer.
std::size_t on_body(char* p, std::size_t s, std::size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
}

std::size_t on_header(char* p, std::size_t s, std::size_t n, void* u) {
    auto* reply = static_cast<HttpReply*>(u);
    std::string line(p, s * n);
    // A status line opens a new header block, for instance after an interim 1xx reply. Clearing
    // here leaves just the headers of the last one.
    if (line.starts_with("HTTP/")) {
        reply->headers.clear();
        return s * n;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is skipped.
    if (colon == std::string::npos) return s * n;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply->headers.emplace_back(name, value);
    return s * n;
}

}  // namespace

HttpReply http(const HttpCall& call) {
    HttpReply reply;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (!call.body.empty() || call.method == "POST") {
        // libcurl keeps the pointer without copying, which is fine as `call` outlives the
        // transfer. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    curl_slist* list = nullptr;
    // An empty value removes the Expect header, so larger bodies go out without waiting for a 100
    // reply.
    list = curl_slist_append(list, "Expect:");
    for (const auto& h : call.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    // Ignores proxy settings from the environment, which could divert the loopback calls.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (call.h2c) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
    // Read after a failure as well: a body that breaks off gives both a status and an error.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return reply;
}

HttpReply get(const std::string& url) {
    return http({"GET", url, {}, {}, false});
}

}  // namespace talvorin::test
