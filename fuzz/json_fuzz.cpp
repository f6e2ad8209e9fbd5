// The strict reader must never crash, and whatever it accepts must write back
// to a text it accepts again with the same value. Reading the same text with
// arrays split off element by element must accept exactly what the whole
// read accepts, and the elements put back must give the same tree.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_split.hpp"

namespace {

using launcher::json::Value;

void check_split_read(std::string_view text, const launcher::Result<Value>& whole) {
  // Short keys, so that mutated inputs name them often.
  static constexpr std::string_view kKeys[] = {"", "a", "games"};
  std::vector<std::pair<std::string_view, Value>> elements;
  launcher::json::ElementSplit split{kKeys,
                                     [&](std::string_view key, Value&& element) -> launcher::Result<void> {
                                       elements.emplace_back(key, std::move(element));
                                       return {};
                                     }};
  auto header = launcher::json::parse_strict_splitting(text, split);
  if (header.has_value() != whole.has_value()) std::abort();
  if (!header) return;
  for (auto& [key, element] : elements) {
    if (!header->is_object()) std::abort();
    Value& array = (*header)[std::string(key)];
    if (!array.is_array()) std::abort();
    array.push_back(std::move(element));
  }
  if (*header != *whole) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = launcher::json::parse_strict(text);
  check_split_read(text, parsed);
  if (!parsed) return 0;
  auto written = launcher::json::write(*parsed);
  if (!written) std::abort();
  auto again = launcher::json::parse_strict(*written);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
