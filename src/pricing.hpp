// What remote tokens cost: prices per model name or glob pattern, per million tokens in and
// out, and the arithmetic the savings figures are made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin {

struct ModelPrice {
    std::string model;  // a name or a glob pattern (`*`, `?`)
    double input = 0;   // per million input tokens
    double output = 0;  // per million output tokens

    bool operator==(const ModelPrice&) const = default;
};

// `pricing` in the configuration; without entries the figures stay in tokens.
struct PricingConfig {
    std::string currency = "USD";
    std::vector<ModelPrice> models;

    bool operator==(const PricingConfig&) const = default;
};

// The price of `model`: an entry naming it exactly wins, then the patterns in file order.
const ModelPrice* price_for(const PricingConfig& pricing, std::string_view model);

// What `input` and `output` tokens cost at `price`.
double token_cost(const ModelPrice& price, std::uint64_t input, std::uint64_t output);

// The first fault of a pricing table, if any: an empty model, a negative or non-finite price,
// an empty currency.
std::optional<std::string> pricing_fault(const PricingConfig& pricing);

}  // namespace talvorin
