// The live page in a real browser: after a scripted sequence of requests (local, remote, a
// stream, a fallback, a refusal) the page, loaded in headless chromium, shows the figures that
// /stats and the sequence say; a screenshot of it is kept under the build directory.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <filesystem>
#include <map>

#include "fakes/fake_model_server.hpp"
#include "support/proxy.hpp"

namespace talvorin::test {
namespace {

using fake::Reply;

std::string message(const std::string& model, const std::string& text, bool stream = false) {
    return R"({"model":")" + model + R"(","stream":)" + (stream ? "true" : "false") +
           R"(,"messages":[{"role":"user","content":")" + text + R"("}]})";
}

std::string node_ui(const std::string& base, const std::filesystem::path& shot,
                    const std::filesystem::path& dir) {
    Process node({"/usr/bin/env", "node", std::string(TALVORIN_SOURCE_DIR) + "/tests/e2e/ui.mjs",
                  base, shot.string()},
                 dir);
    EXPECT_EQ(node.wait(std::chrono::seconds(90)), 0) << node.err();
    return node.out();
}

std::int64_t number(const boost::json::value& v) {
    if (v.is_string()) return std::stoll(std::string(v.as_string()));
    return v.to_number<std::int64_t>();
}

TEST_F(ProxyTest, LivePageShowsWhatStatsSay) {
    fake::FakeModelServer local;
    fake::FakeModelServer upstream;
    // The local model refuses one text with a 500: the fast route falls back for it.
    local.reply_with([](const fake::Received& r) {
        if (r.body.find("broken") != std::string::npos) {
            Reply e;
            e.status = 500;
            e.body = R"({"error":"down"})";
            return e;
        }
        return fake::asks_for_stream(r.body) ? Reply::sse(3, 300, 30)
                                             : Reply::completion("local answer", 1000, 500);
    });
    upstream.reply(Reply::completion("remote answer", 2000, 100));
    start("  upstream_url: \"" + upstream.url("/v1") + "\"\nllm:\n  endpoint: \"" +
          local.url("/v1/chat/completions") +
          "\"\n  model: local-m\npricing:\n  models:\n"
          "    - {model: \"gpt-*\", input: 2.5, output: 10}\n");

    // The sequence, oldest first, with the route each request must be shown with.
    struct Step {
        std::string body;
        std::string type;
        std::string route;
        int status;
    };
    const std::vector<Step> steps = {
        {message("local-m", "hello"), "application/json", "local", 200},
        {message("gpt-4o", "list the files in this directory"), "application/json", "local", 200},
        {message("gpt-4o", "explain the theory of relativity in depth"), "application/json",
         "remote", 200},
        {message("gpt-4o", "list the files in this directory", true), "application/json", "local",
         200},
        {message("gpt-4o", "list the broken files in this directory"), "application/json", "remote",
         200},
        {"not json", "text/plain", "none", 415},
    };
    for (const auto& s : steps) {
        auto r = chat(s.body, {}, s.type);
        ASSERT_EQ(r.status, s.status) << s.body << r.body;
    }
    auto stats = boost::json::parse(this->stats());
    ASSERT_EQ(stats.at("fallbacks").at("local_status"), 1);

    auto shot = std::filesystem::path(TALVORIN_BUILD_DIR) / "artifacts" / "ui.png";
    std::filesystem::create_directories(shot.parent_path());
    std::filesystem::remove(shot);
    auto shown = boost::json::parse(node_ui(url(""), shot, dir_.path()));
    EXPECT_TRUE(std::filesystem::file_size(shot) > 10'000) << shot;
    EXPECT_EQ(shown.at("status"), 200);
    EXPECT_TRUE(shown.at("errors").as_array().empty()) << shown.at("errors");
    EXPECT_NE(shown.at("csp").as_string().find("default-src 'none'"), std::string::npos);

    // Counts: six requests, five relayed, three of them answered locally.
    EXPECT_EQ(shown.at("requests"), "6");
    EXPECT_EQ(shown.at("localShare"), "60.0 %");
    EXPECT_EQ(shown.at("fallbacksTotal"), "1");
    for (const auto& [reason, n] : stats.at("fallbacks").as_object()) {
        EXPECT_EQ(number(shown.at("fallbacks").at(reason)), n.as_int64()) << reason;
    }
    EXPECT_EQ(shown.at("localState"), "up");
    EXPECT_GT(shown.at("chartBars").as_int64(), 0);

    // The newest decision first, each with the route and status of its step.
    const auto& decisions = shown.at("decisions").as_array();
    ASSERT_EQ(decisions.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& d = decisions[steps.size() - 1 - i];
        EXPECT_EQ(d.at("route").as_string(), steps[i].route) << i;
        EXPECT_EQ(number(d.at("status")), steps[i].status) << i;
    }
    EXPECT_EQ(decisions[1].at("fallback"), "local_status");

    // Tokens by route add up to /stats' local and remote totals.
    std::map<std::string, std::int64_t> by_route;
    std::int64_t gpt_local_in = 0, gpt_local_out = 0;
    for (const auto& t : shown.at("tokens").as_array()) {
        auto route = std::string(t.at("route").as_string());
        by_route[route] += number(t.at("input")) + number(t.at("output"));
        if (t.at("model") == "gpt-4o" && route == "local") {
            gpt_local_in = number(t.at("input"));
            gpt_local_out = number(t.at("output"));
        }
    }
    EXPECT_EQ(by_route["local"], stats.at("llm").at("total_tokens").as_int64());
    EXPECT_EQ(by_route["remote"], stats.at("remote").at("total_tokens").as_int64());
    EXPECT_EQ(gpt_local_in, 1300);
    EXPECT_EQ(gpt_local_out, 530);

    // Saved: gpt-4o's local tokens at its price, 1300 in at 2.5 and 530 out at 10 per million.
    EXPECT_EQ(shown.at("savedTitle"), "Saved");
    EXPECT_EQ(shown.at("saved"), "$0.0086");
    EXPECT_NE(shown.at("savedNote").as_string().find("1,830 tokens kept local"), std::string::npos)
        << shown.at("savedNote");
    EXPECT_NE(shown.at("ttfb"), "–");
    EXPECT_NE(shown.at("overhead"), "–");
}

// `server.ui: false` leaves both paths unanswered; the page and its figures keep the Host and
// Origin protections of every path.
TEST_F(ProxyTest, LivePageOffAndGuarded) {
    start();
    auto data = get(url("/ui/data"));
    EXPECT_EQ(data.status, 200);
    EXPECT_NE(data.body.find("\"decisions\":[]"), std::string::npos) << data.body;
    EXPECT_EQ(get(url("/ui")).status, 200);
    for (std::string path : {"/ui", "/ui/data"}) {
        auto foreign_origin = http({"GET", url(path), {"Origin: http://evil.example"}, "", false});
        EXPECT_EQ(foreign_origin.status, 403) << path;
        auto foreign_host = http({"GET", url(path), {"Host: evil.example"}, "", false});
        EXPECT_EQ(foreign_host.status, 403) << path;
    }
    proc_->kill(SIGKILL);
    proc_.reset();
    start("  ui: false\n");
    EXPECT_EQ(get(url("/ui")).status, 404);
    EXPECT_EQ(get(url("/ui/data")).status, 404);
}

}  // namespace
}  // namespace talvorin::test
