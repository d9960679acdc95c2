#pragma once
// A project's choice of how turns are matched to models. Stored per project
// as its wire text; any text that is not a known strategy means Max, so
// reading never fails.
//
//   ModelStrategy s = ModelStrategy::from_wire("smart-alloy");   // SmartAlloy
//   s == ModelStrategy::SmartAlloy;  s.wire() == "smart-alloy";

#include <array>
#include <cstdint>
#include <string_view>

namespace qb {

class ModelStrategy {
 public:
  enum Value : std::uint8_t { Max, Smart, Economy, SmartAlloy, EconomyAlloy };

  static constexpr std::array<std::string_view, 5> kWire = {"max", "smart", "economy",
                                                            "smart-alloy", "economy-alloy"};

  constexpr ModelStrategy(Value v = Max) : value_(v) {}  // NOLINT: a strategy is its value

  // Exact, case-sensitive; everything else, "max" and the empty text included, is Max.
  static constexpr ModelStrategy from_wire(std::string_view text) {
    for (Value v : {Smart, Economy, SmartAlloy, EconomyAlloy})
      if (kWire[v] == text) return v;
    return Max;
  }

  constexpr std::string_view wire() const { return kWire[value_]; }
  constexpr Value value() const { return value_; }
  constexpr operator Value() const { return value_; }  // NOLINT: switch over a strategy

 private:
  Value value_;
};

constexpr std::string_view to_wire(ModelStrategy s) {
  return s.wire();
}

}  // namespace qb
