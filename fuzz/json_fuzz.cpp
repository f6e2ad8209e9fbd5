// The strict reader must never crash, and whatever it accepts must write back
// to a text it accepts again with the same value. Reading the same text with
// arrays split off element by element must accept exactly what the whole
// read accepts, and the elements put back must give the same tree; read
// from blocks, the text must give the same elements and the same verdict.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_split.hpp"

namespace {

using launcher::json::Value;

struct SplitRead {
  launcher::Result<Value> header;
  std::vector<std::pair<std::string_view, Value>> elements;
};

// `block` > 0 reads the text from blocks of that many bytes, as an answer
// arrives.
SplitRead read_split(std::string_view text, std::size_t block) {
  // Short keys, so that mutated inputs name them often.
  static constexpr std::string_view kKeys[] = {"", "a", "games"};
  SplitRead read{launcher::Result<Value>(), {}};
  launcher::json::ElementSplit split{kKeys,
                                     [&](std::string_view key, Value&& element) -> launcher::Result<void> {
                                       read.elements.emplace_back(key, std::move(element));
                                       return {};
                                     }};
  if (block == 0) {
    read.header = launcher::json::parse_strict_splitting(text, split);
    return read;
  }
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < text.size(); at += block) blocks.emplace_back(text.substr(at, block));
  read.header = launcher::json::parse_strict_splitting(std::move(blocks), split);
  return read;
}

void check_split_read(std::string_view text, const launcher::Result<Value>& whole) {
  SplitRead read = read_split(text, 0);
  // Cut points that move with the input's length.
  const SplitRead in_blocks = read_split(text, 1 + text.size() % 7);
  if (in_blocks.header != read.header || in_blocks.elements != read.elements) std::abort();
  if (read.header.has_value() != whole.has_value()) std::abort();
  if (!read.header) return;
  for (auto& [key, element] : read.elements) {
    if (!read.header->is_object()) std::abort();
    Value& array = (*read.header)[std::string(key)];
    if (!array.is_array()) std::abort();
    array.push_back(std::move(element));
  }
  if (*read.header != *whole) std::abort();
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
