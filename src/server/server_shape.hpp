// What a local model server says about itself: its context per slot and its slot count, read
// from the answer of whichever kind of server it is — llama.cpp's `/props`
// (`default_generation_settings.n_ctx`, `total_slots`), vLLM's `/v1/models` (`max_model_len`),
// LM Studio's `/api/v0/models` (`loaded_context_length`), Ollama's `/api/show` (`num_ctx`
// among its parameters, else the model's context length).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvorin {

struct ServerShape {
    std::optional<std::uint64_t> context;  // tokens one request may use
    std::optional<std::uint64_t> slots;    // requests it serves at once
    std::string_view source;               // the path that told
    bool known() const { return context || slots; }
};

ServerShape shape_from_props(std::string_view body);
// `model`: the entry to read when the list holds several (else the first).
ServerShape shape_from_models(std::string_view body, std::string_view model);
ServerShape shape_from_lm_studio(std::string_view body, std::string_view model);
ServerShape shape_from_ollama_show(std::string_view body);

}  // namespace talvorin
