// The strict reader for documents too large to hold as one tree, whose bulk
// is long arrays of small records: the elements of chosen arrays are handed on
// one by one as they are read.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace launcher::json {

// Which arrays parse_strict_splitting hands on element by element: those held
// by `keys` in the top-level object. `take` receives each element as soon as
// it is complete, with the key of its array; an error it returns ends the
// reading with that error.
struct ElementSplit {
  std::span<const std::string_view> keys;
  std::function<Result<void>(std::string_view key, Value&& element)> take;
};

// parse_strict in every rule, but the elements of the chosen arrays go to
// `split.take` in document order and are not kept, so those arrays are empty
// in the tree returned.
Result<Value> parse_strict_splitting(std::string_view text, const ElementSplit& split,
                                     ParseLimits limits = {});

// The same reading of a text held in `blocks`, in order, as a body arrives.
// Each block is released once the reader has passed it, so a large document
// and what the elements become are never both whole in memory.
Result<Value> parse_strict_splitting(std::vector<std::string>&& blocks, const ElementSplit& split,
                                     ParseLimits limits = {});

}  // namespace launcher::json
