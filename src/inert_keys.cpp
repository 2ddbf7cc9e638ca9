// The table of keys without effect.
#include "inert_keys.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace talvorin {

namespace {

// One template serves numbers, flags, strings and, through fmt/ranges.h, lists, so values of
// different types can be compared as text.
template <class T>
std::string shown(const T& v) {
    return fmt::format("{}", v);
}

}  // namespace

// The stringized names and the dot join into one literal, such as "llm.top_p", which lives as long
// as the program, so `path` may be a view. The lambda captures nothing and therefore converts to
// the plain function pointer in InertKey. A key that Config lacks does not compile.
#define TALVORIN_INERT(section, key)                                            \
    InertKey {                                                                  \
#section "." #key, [](const Config& c) { return shown(c.section.key); } \
    }

// Built on the first call and kept, so the reference stays valid for the rest of the process.
const std::vector<InertKey>& inert_keys() {
    static const std::vector<InertKey> table = {
        TALVORIN_INERT(server, sanitize_tools),
        TALVORIN_INERT(llm, temperature),
        TALVORIN_INERT(llm, top_p),
        TALVORIN_INERT(llm, top_k),
        TALVORIN_INERT(llm, repeat_penalty),
        TALVORIN_INERT(llm, timeout_secs),
        TALVORIN_INERT(routing, local_only_intents),
        TALVORIN_INERT(routing, remote_only_intents),
        TALVORIN_INERT(routing, uncertain_fallback_to_remote),
        TALVORIN_INERT(text_compression, max_files_in_listing),
        TALVORIN_INERT(text_compression, max_lines_per_file),
        TALVORIN_INERT(text_compression, max_diff_hunks),
        TALVORIN_INERT(text_compression, include_file_sizes),
        TALVORIN_INERT(text_compression, include_timestamps),
        TALVORIN_INERT(image_pipeline, enabled),
        TALVORIN_INERT(image_pipeline, max_dimension),
        TALVORIN_INERT(image_pipeline, jpeg_quality),
        TALVORIN_INERT(image_pipeline, strip_metadata),
        TALVORIN_INERT(image_pipeline, ocr_engine),
        TALVORIN_INERT(image_pipeline, ocr_fallback_threshold),
        TALVORIN_INERT(image_pipeline, vision_caption_max_tokens),
        TALVORIN_INERT(image_pipeline, drop_decorative),
        TALVORIN_INERT(image_pipeline, allowed_extensions),
        TALVORIN_INERT(image_pipeline, ignored_directories),
        TALVORIN_INERT(tool_execution, enabled),
        TALVORIN_INERT(tool_execution, allowed_commands),
        TALVORIN_INERT(tool_execution, command_timeout_sec),
        TALVORIN_INERT(tool_execution, max_output_bytes),
        TALVORIN_INERT(tool_execution, require_confirmation_for),
        TALVORIN_INERT(cache, enabled),
        TALVORIN_INERT(cache, ttl_minutes),
        TALVORIN_INERT(cache, similarity_threshold),
        TALVORIN_INERT(cache, image_hash_cache),
        TALVORIN_INERT(cache, cache_dir),
        TALVORIN_INERT(logging, format),
    };
    return table;
}

#undef TALVORIN_INERT

// Compares each key with a default-constructed Config and returns the paths in table order. The
// views refer to the table's literals, not to `config`, and may outlive it.
std::vector<std::string_view> changed_inert_keys(const Config& config) {
    static const Config defaults;
    std::vector<std::string_view> out;
    for (const auto& k : inert_keys()) {
        // A key that the configuration sets to its default value counts as unchanged, since only
        // the resulting texts are compared.
        if (k.value(config) != k.value(defaults)) out.push_back(k.path);
    }
    return out;
}

}  // namespace talvorin
