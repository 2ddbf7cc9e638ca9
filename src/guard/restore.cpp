// Restoring placeholders. The walk decodes string content as it copies it, only to know
// whether a position lies inside a string of inner JSON text; the bytes it copies stay as
// they came.
#include "guard/restore.hpp"

#include <utility>

#include "ascii.hpp"

namespace talvorin::guard {

namespace {

// Events are held at most this long without a blank line; past it they go out as they are.
constexpr std::size_t kMaxPending = 1024 * 1024;

bool word_byte(char c) {
    return ascii::is_alnum(c) || c == '_';
}

char simple_escape(char e) {
    switch (e) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        case 'b': return '\b';
        case 'f': return '\f';
        default: return e;
    }
}

struct ContentPass {
    std::size_t restored = 0;
    // A trailing run that may begin a placeholder: where it starts in the output, its
    // bytes, and the escape levels of where it stands.
    std::optional<std::size_t> partial_at;
    std::string partial;
    int partial_levels = 1;
};

// Copies the raw content of one JSON string to `out`, whole placeholders restored. `last` is
// the decoded byte before the content (a placeholder starts after a non-word byte).
ContentPass restore_content(std::string_view raw, InnerJson& inner, char& last,
                            const Secrets& secrets, std::string& out) {
    ContentPass pass;
    std::size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (c == 'T' && !word_byte(last) && starts_with_placeholder(raw.substr(i)) &&
            (i + kPlaceholderSize == raw.size() || !word_byte(raw[i + kPlaceholderSize]))) {
            if (auto it = secrets.find(raw.substr(i, kPlaceholderSize)); it != secrets.end()) {
                const std::string* secret = &it->second;
                int levels = inner.levels();
                out += escaped(*secret, levels);
                for (char s : escaped(*secret, levels - 1)) inner.feed(s);
                last = secret->empty() ? ' ' : secret->back();
                i += kPlaceholderSize;
                ++pass.restored;
                continue;
            }
        }
        if (c == '\\' && i + 1 < raw.size()) {
            std::size_t n = 2;
            char decoded = simple_escape(raw[i + 1]);
            if (raw[i + 1] == 'u') {
                n = std::min<std::size_t>(6, raw.size() - i);
                decoded = 'x';  // no \u form is a quote or a backslash an inner parser sees
                if (raw.substr(i, n) == "\\u0022") decoded = '"';
                if (raw.substr(i, n) == "\\u005c" || raw.substr(i, n) == "\\u005C") decoded = '\\';
            }
            out.append(raw.substr(i, n));
            inner.feed(decoded);
            last = decoded;
            i += n;
            continue;
        }
        out += c;
        inner.feed(c);
        last = c;
        ++i;
    }
    // The longest tail that may begin a placeholder, starting after a non-word byte.
    for (std::size_t len = std::min(raw.size(), kPlaceholderSize - 1); len > 0; --len) {
        std::string_view tail = raw.substr(raw.size() - len);
        if (!placeholder_prefix(tail)) continue;
        std::size_t at = raw.size() - len;
        bool boundary =
            at == 0 ? true
                    : !word_byte(raw[at - 1]) || (escaped_at(raw, at - 1) && raw[at - 1] != 'u');
        if (!boundary) continue;
        pass.partial_at = out.size() - len;
        pass.partial = std::string(tail);
        pass.partial_levels = inner.levels();
        break;
    }
    return pass;
}

// The string values of an event's data lines, with offsets in the event.
std::vector<StringValue> event_strings(std::string_view event) {
    std::vector<StringValue> out;
    std::size_t pos = 0;
    while (pos < event.size()) {
        std::size_t nl = event.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? event.size() : nl;
        std::string_view line = event.substr(pos, end - pos);
        if (line.starts_with("data:")) {
            std::size_t start = pos + 5 + (line.size() > 5 && line[5] == ' ' ? 1 : 0);
            for (auto v : string_values(event.substr(start, end - start))) {
                v.begin += start;
                v.end += start;
                out.push_back(std::move(v));
            }
        }
        pos = end + 1;
    }
    return out;
}

// The end of the first complete event in `text` (after its blank line), or npos.
std::size_t event_end(std::string_view text) {
    std::size_t pos = 0;
    while ((pos = text.find('\n', pos)) != std::string_view::npos) {
        if (pos + 1 < text.size() && text[pos + 1] == '\n') return pos + 2;
        if (pos + 2 < text.size() && text[pos + 1] == '\r' && text[pos + 2] == '\n') {
            return pos + 3;
        }
        ++pos;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string> restore_json(std::string_view body, const Secrets& secrets) {
    if (body.find(kPlaceholderPrefix) == std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(body.size() + 256);
    std::size_t at = 0;
    std::size_t restored = 0;
    for (const auto& v : string_values(body)) {
        std::string_view raw = body.substr(v.begin, v.end - v.begin);
        if (raw.find(kPlaceholderPrefix) == std::string_view::npos) continue;
        out.append(body.substr(at, v.begin - at));
        InnerJson inner;
        char last = ' ';
        restored += restore_content(raw, inner, last, secrets, out).restored;
        at = v.end;
    }
    if (restored == 0) return std::nullopt;
    out.append(body.substr(at));
    return out;
}

std::string SseRestorer::feed(std::string_view chunk) {
    std::string out;
    pending_.append(chunk);
    std::size_t used = 0;
    for (;;) {
        std::size_t end = event_end(std::string_view(pending_).substr(used));
        if (end == std::string::npos) break;
        on_event(pending_.substr(used, end), out);
        used += end;
    }
    pending_.erase(0, used);
    if (pending_.size() > kMaxPending) {
        release(out);
        out += std::exchange(pending_, std::string());
    }
    return out;
}

std::string SseRestorer::finish() {
    std::string out;
    release(out);
    if (!pending_.empty()) {
        // What never made an event (a JSON error body instead of a stream) is restored whole.
        auto restored = restore_json(pending_, *secrets_);
        restored_ += restored.has_value();
        out += restored ? *restored : pending_;
        pending_.clear();
    }
    return out;
}

void SseRestorer::release(std::string& out) {
    for (auto& e : held_) out += e;
    held_.clear();
    partial_.reset();
}

void SseRestorer::on_event(std::string event, std::string& out) {
    if (partial_ && continue_partial(event, out)) return;
    fresh(std::move(event), out);
}

bool SseRestorer::continue_partial(std::string& event, std::string& out) {
    auto strings = event_strings(event);
    const StringValue* s = nullptr;
    for (const auto& v : strings) {
        if (v.path == partial_->path) {
            s = &v;
            break;
        }
    }
    if (!s) {
        release(out);
        return false;
    }
    std::string_view raw = std::string_view(event).substr(s->begin, s->end - s->begin);
    const std::size_t need = kPlaceholderSize - partial_->text.size();
    if (raw.size() < need) {
        std::string more = partial_->text + std::string(raw);
        if (!placeholder_prefix(more)) {
            release(out);
            return false;
        }
        held_.push_back(event);
        partial_->pieces.push_back({held_.size() - 1, s->begin, s->end});
        partial_->text = std::move(more);
        return true;
    }
    std::string whole = partial_->text + std::string(raw.substr(0, need));
    bool ends = raw.size() == need || !word_byte(raw[need]);
    auto it = starts_with_placeholder(whole) && ends ? secrets_->find(whole) : secrets_->end();
    if (it == secrets_->end()) {
        release(out);
        return false;
    }
    for (const auto& p : partial_->pieces) held_[p.event].erase(p.begin, p.end - p.begin);
    const std::string& secret = it->second;
    event.replace(s->begin, need, escaped(secret, partial_->levels));
    ++restored_;
    auto& channel = channels_[partial_->path];
    for (char c : escaped(secret, partial_->levels - 1)) channel.inner.feed(c);
    release(out);
    // The rest of the event's strings still pass through the usual restoring; the secret just
    // written is ground already covered.
    channel.last = ' ';
    fresh(std::move(event), out);
    return true;
}

void SseRestorer::fresh(std::string event, std::string& out) {
    auto strings = event_strings(event);
    bool touched = false;
    std::string rewritten;
    std::size_t at = 0;
    std::optional<Partial> partial;
    for (const auto& v : strings) {
        std::string_view raw = std::string_view(event).substr(v.begin, v.end - v.begin);
        auto& channel = channels_[v.path];
        rewritten.append(event, at, v.begin - at);
        auto pass = restore_content(raw, channel.inner, channel.last, *secrets_, rewritten);
        at = v.end;
        touched |= pass.restored > 0;
        restored_ += pass.restored;
        if (pass.partial_at) {
            partial = Partial{v.path, pass.partial, pass.partial_levels, {}};
            partial->pieces.push_back(
                {0, *pass.partial_at, *pass.partial_at + pass.partial.size()});
        }
    }
    if (touched) {
        rewritten.append(event, at);
        event = std::move(rewritten);
    }
    if (!partial) {
        out += event;
        return;
    }
    // An event ending in what may begin a placeholder waits for the next one.
    held_.push_back(std::move(event));
    partial->pieces.front().event = held_.size() - 1;
    partial_ = std::move(partial);
}

}  // namespace talvorin::guard
