// The streaming relay: routes a streaming request to the local model or an upstream and
// answers with the upstream's SSE body passed through the tap. A local model that cannot be
// reached, or that refuses the request as too long, is answered by the remote upstream.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <mutex>

#include "logging.hpp"
#include "server/probe.hpp"
#include "server/relays.hpp"
#include "server/sse_tap.hpp"
#include "server/truncate.hpp"

namespace talvorin {

namespace {

using logging::kServer;

// Text of a body for a log line, invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                           : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = n != 0 && static_cast<std::size_t>(end - p) >= n;
        for (std::size_t i = 1; ok && i < n; ++i) ok = (p[i] & 0xC0) == 0x80;
        if (ok && n == 3) {
            unsigned cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6);
            ok = cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok && n == 4) {
            unsigned cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
    }
    return out;
}

net::Response streamed(const std::shared_ptr<const AppState>& state, net::ClientResponse reply,
                       std::string label, bool local, bool hide_usage) {
    net::Response r;
    r.status = reply.status();
    r.headers = {{"content-type", "text/event-stream"},
                 {"cache-control", "no-cache"},
                 {"x-accel-buffering", "no"}};
    copy_reply_headers(reply.headers(), r.headers);
    r.stream = std::make_unique<SseTapStream>(std::move(reply), state->stats, std::move(label),
                                              local, hide_usage);
    return r;
}

void capture_rate_limits(const AppState& state, std::string_view model, const net::Headers& headers) {
    auto views = header_views(headers);
    std::unique_lock lock(state.stats->lock);
    state.stats->stats.record_rate_limits(model, views);
}

bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

boost::asio::awaitable<RelayResult> stream_chat_completions(std::shared_ptr<const AppState> state,
                                                            ChatCompletionRequest request,
                                                            ClientContext client) {
    const Config& config = state->config;
    std::string client_model = modified_model_name(request.model);
    // The usage the proxy asks for itself is read, not relayed.
    bool hide_usage = !request.has_stream_options;
    BodyEdits edits;
    edits.request_usage = true;

    auto classification = FastClassifier::classify_fast(request);
    if (request.model != config.llm.model && qualifies_for_local(config, classification)) {
        std::string_view intent = intent_name(classification.intent);
        auto kept = truncate_for_local(request.messages, config.llm.max_context * 3 / 4);
        // A cut without the user's turn would send the local model a question-less prompt.
        if (has_user_message(request.messages, kept)) {
            logging::info(kServer, "Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}",
                          intent, classification.confidence, kept.size(), request.messages.size());
            edits.model = config.llm.model;
            edits.messages = std::move(kept);
        } else {
            logging::info(kServer,
                          "Fast routing: intent={} conf={:.2f} — all {} messages exceed local "
                          "budget, falling back to remote",
                          intent, classification.confidence, request.messages.size());
        }
    }
    bool local = request.model == config.llm.model || edits.model.has_value();
    {
        std::unique_lock lock(state->stats->lock);
        if (local) {
            state->stats->stats.record_llm_stream(config.llm.model);
        } else {
            state->stats->stats.record_stream(client_model);
        }
    }
    auto start = std::chrono::steady_clock::now();
    std::optional<UpstreamSelection> selection;
    std::string url;
    net::Headers headers;
    if (local) {
        url = with_query(config.llm.endpoint, client.query);
    } else {
        selection = config.resolve_upstream(client_model);
        url = with_query(fmt::format("{}/chat/completions", selection->base_url), client.query);
        headers = upstream_headers(*selection, client);
    }
    std::size_t size = approximate_size(request);
    auto reply = co_await state->client->post_json(url, std::move(headers), edited_body(request, edits));

    // The fallbacks send the client's request as received, usage asked for as above.
    auto fallback_body = [&] {
        BodyEdits fallback;
        fallback.request_usage = true;
        return edited_body(request, fallback);
    };
    auto fallback_url = [&](const UpstreamSelection& sel) {
        return with_query(fmt::format("{}/chat/completions", sel.base_url), client.query);
    };

    if (!reply) {
        const auto& e = reply.error();
        float elapsed = elapsed_since(start);
        if (!local) {
            logging::error(kServer,
                           "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} "
                           "connect={} timeout={} body={} decode={}): {} | debug: {}",
                           client_model, elapsed, size, e.connect, e.timeout, e.body, e.decode,
                           error_chain(e), e.debug());
            auto executor = co_await boost::asio::this_coro::executor;
            probe_upstream(executor, probe_target(selection->base_url));
            co_return std::unexpected(Error::upstream("Failed to call upstream: " + e.message));
        }
        logging::error(kServer,
                       "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): "
                       "{} — falling back to remote",
                       client_model, elapsed, e.connect, e.timeout, error_chain(e));
        // Fallback A: the local model could not be reached.
        auto sel = config.resolve_upstream(client_model);
        auto fb = co_await state->client->post_json(fallback_url(sel), upstream_headers(sel, client),
                                                    fallback_body());
        if (!fb) {
            co_return std::unexpected(
                Error::upstream("Fallback to remote stream failed: " + fb.error().message));
        }
        capture_rate_limits(*state, client_model, fb->headers());
        co_return streamed(state, std::move(*fb), client_model, false, hide_usage);
    }

    if (!local) capture_rate_limits(*state, client_model, reply->headers());
    if (local && reply->status() == 400) {
        auto body = co_await reply->read_all();
        std::string bytes = body ? std::move(*body) : std::string();
        std::string text = lossy_utf8(bytes);
        logging::error(kServer, "Local LLM 400 (model={}): {}", client_model, text);
        if (text.find("exceed") == std::string::npos && text.find("context") == std::string::npos) {
            auto response = net::Response::text(400, std::move(bytes), "application/json");
            copy_reply_headers(reply->headers(), response.headers);
            co_return response;
        }
        logging::error(kServer, "Context overflow — falling back to remote for model={}", client_model);
        // Fallback B: the local model refused the request as too long.
        auto sel = config.resolve_upstream(client_model);
        std::string fb_url = fallback_url(sel);
        std::string_view source;
        auto fb_headers = upstream_headers(sel, client, &source);
        logging::error(kServer, "Fallback request: url={} model={} auth_source={}", fb_url,
                       client_model, source);
        auto fb = co_await state->client->post_json(fb_url, std::move(fb_headers), fallback_body());
        if (!fb) {
            co_return std::unexpected(Error::upstream("Fallback to remote failed: " + fb.error().message));
        }
        if (success(fb->status())) {
            logging::error(kServer, "Fallback to remote succeeded: status={}", status_text(fb->status()));
            capture_rate_limits(*state, client_model, fb->headers());
            co_return streamed(state, std::move(*fb), client_model, false, hide_usage);
        }
        int status = fb->status();
        auto fb_body = co_await fb->read_all();
        std::string fb_bytes = fb_body ? std::move(*fb_body) : std::string();
        logging::error(kServer, "Fallback to remote failed: status={} body={}", status_text(status),
                       lossy_utf8(fb_bytes));
        auto response = net::Response::text(status, std::move(fb_bytes), "application/json");
        copy_reply_headers(fb->headers(), response.headers);
        co_return response;
    }
    if (!success(reply->status())) {
        logging::error(kServer, "Stream upstream returned non-2xx: {} (model={} local={})",
                       status_text(reply->status()), client_model, local);
    }
    std::string label = local ? config.llm.model : client_model;
    co_return streamed(state, std::move(*reply), std::move(label), local, hide_usage);
}

}  // namespace talvorin
