// Reading what a local model server says of itself, and the settings that ask it.
#include <gtest/gtest.h>

#include "config.hpp"
#include "server/local_endpoint.hpp"
#include "server/server_shape.hpp"

namespace talvorin {
namespace {

// Each server's answer as it sends it (llama-server's /props cut to the members read).
TEST(ServerShape, EachServersOwnAnswer) {
    struct Case {
        const char* name;
        ServerShape shape;
        std::optional<std::uint64_t> context;
        std::optional<std::uint64_t> slots;
    };
    const Case cases[] = {
        {"llama.cpp",
         shape_from_props(
             R"({"default_generation_settings":{"id":0,"id_task":-1,"n_ctx":256,"speculative":false},"total_slots":2,"model_path":"tiny.gguf"})"),
         256, 2},
        {"llama.cpp without slots",
         shape_from_props(R"({"default_generation_settings":{"n_ctx":4096}})"), 4096, std::nullopt},
        {"not props", shape_from_props(R"(<html>404</html>)"), std::nullopt, std::nullopt},
        {"vLLM",
         shape_from_models(
             R"({"object":"list","data":[{"id":"other","max_model_len":1},{"id":"local-m","object":"model","max_model_len":32768}]})",
             "local-m"),
         32768, std::nullopt},
        {"llama.cpp's models say nothing",
         shape_from_models(
             R"({"object":"list","data":[{"id":"tiny.gguf","meta":{"n_ctx_train":4096}}]})",
             "local-m"),
         std::nullopt, std::nullopt},
        {"LM Studio",
         shape_from_lm_studio(
             R"({"data":[{"id":"local-m","state":"loaded","max_context_length":131072,"loaded_context_length":8192}]})",
             "local-m"),
         8192, std::nullopt},
        {"Ollama num_ctx",
         shape_from_ollama_show(
             R"({"parameters":"stop \"<|im_end|>\"\nnum_ctx 16384","model_info":{"qwen2.context_length":32768}})"),
         16384, std::nullopt},
        {"Ollama model length",
         shape_from_ollama_show(
             R"({"model_info":{"general.architecture":"llama","llama.context_length":8192}})"),
         8192, std::nullopt},
        {"negative",
         shape_from_props(R"({"default_generation_settings":{"n_ctx":-1},"total_slots":0})"),
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shape.context, c.context);
        EXPECT_EQ(c.shape.slots, c.slots);
    }
}

// `auto` asks the server; until it answers the configured number holds, and a number is
// never replaced by what the server says.
TEST(ServerShape, AutoSettingsTakeWhatTheServerSays) {
    auto c = Config::from_yaml("llm:\n  max_context: auto\n  max_in_flight: auto\n");
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_TRUE(c->llm.max_context_auto);
    EXPECT_TRUE(c->llm.max_in_flight_auto);
    EXPECT_EQ(c->llm.max_context, 8192u);
    auto quoted = Config::from_yaml("llm:\n  max_context: \"auto\"\n");
    EXPECT_FALSE(quoted);  // a quoted word is a string, not the setting
    auto fixed = Config::from_yaml("llm:\n  max_context: 2048\n");
    ASSERT_TRUE(fixed);
    EXPECT_FALSE(fixed->llm.max_context_auto);

    LocalEndpoint ep(c->llm);
    EXPECT_EQ(ep.max_context(c->llm), 8192u);
    ep.learn(1024, 2);
    EXPECT_EQ(ep.max_context(c->llm), 1024u);
    EXPECT_EQ(ep.max_context(fixed->llm), 2048u);
    EXPECT_EQ(ep.snapshot().reported_slots, 2u);
    // Two slots: the third fast request in flight is refused.
    auto a = ep.admit(true), b = ep.admit(true), d = ep.admit(true);
    EXPECT_TRUE(a && b);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().reason, FallbackReason::Busy);
    // A reload keeps what the server said.
    ep.configure(c->llm);
    EXPECT_FALSE(ep.admit(true));
}

}  // namespace
}  // namespace talvorin
