// Price lookup and cost arithmetic.
#include "pricing.hpp"

#include <fmt/format.h>
#include <cmath>

#include "config.hpp"

namespace talvorin {

// An exact name beats a pattern wherever it is listed; within each pass the first match wins. The
// pointer refers into `pricing.models`, so it must not outlive that vector's elements.
const ModelPrice* price_for(const PricingConfig& pricing, std::string_view model) {
    for (const auto& p : pricing.models) {
        if (!is_model_pattern(p.model) && p.model == model) return &p;
    }
    for (const auto& p : pricing.models) {
        if (is_model_pattern(p.model) && glob_match(p.model, model)) return &p;
    }
    return nullptr;
}

// Prices are per million tokens: 2000 input at 3 and 500 output at 8 give (6000 + 4000) / 1e6 =
// 0.01.
double token_cost(const ModelPrice& price, std::uint64_t input, std::uint64_t output) {
    return (static_cast<double>(input) * price.input + static_cast<double>(output) * price.output) /
           1e6;
}

std::optional<std::string> pricing_fault(const PricingConfig& pricing) {
    if (pricing.currency.empty()) return "pricing.currency must not be empty";
    for (std::size_t i = 0; i < pricing.models.size(); ++i) {
        const auto& p = pricing.models[i];
        if (p.model.empty()) return fmt::format("pricing.models[{}] model must not be empty", i);
        for (double v : {p.input, p.output}) {
            // NaN compares false with `v < 0`, so the sign test alone would let it through, as it
            // would positive infinity.
            if (!std::isfinite(v) || v < 0) {
                return fmt::format("pricing.models[{}] prices must be finite numbers of at least 0",
                                   i);
            }
        }
    }
    return std::nullopt;
}

}  // namespace talvorin
