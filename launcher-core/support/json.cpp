#include "support/json.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/json_split.hpp"

namespace launcher::json {
namespace {

// Builds the tree through nlohmann's SAX interface, which is the only place
// repeated keys are still visible: the DOM parser silently keeps the last one.
//
// It can also hand the elements of the top-level object's long arrays on as
// each one is complete instead of keeping them, so a large document never
// exists as a whole tree. Only array elements leave the tree, never object
// members: the repeated-key check of every object still sees all its keys.
class StrictBuilder : public nlohmann::json_sax<Value> {
 public:
  StrictBuilder(std::size_t max_depth, bool keep_last_repeat, const ElementSplit* split = nullptr)
      : max_depth_(max_depth), keep_last_repeat_(keep_last_repeat), split_(split) {}

  Value take() { return std::move(root_); }
  // The error the element receiver gave, when it stopped the reading.
  std::optional<LauncherError> refusal() { return std::move(refusal_); }

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    auto& members = frame.value->get_ref<Value::object_t&>();
    if (!frame.keys && members.size() >= kLinearScanLimit) {
      frame.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& member : members) frame.keys->insert(member.first);
    }
    bool repeated = false;
    if (frame.keys) {
      repeated = !frame.keys->insert(key).second;
    } else {
      repeated = std::any_of(members.begin(), members.end(),
                             [&](const auto& member) { return member.first == key; });
    }
    if (repeated && !keep_last_repeat_) return false;
    pending_key_ = std::move(key);
    replacing_ = repeated;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Small objects are cheaper to scan than to hash; large ones must not turn
  // the duplicate check quadratic.
  static constexpr std::size_t kLinearScanLimit = 16;

  struct Frame {
    Value* value;
    std::unique_ptr<std::unordered_set<std::string>> keys;
    // Set for an array whose elements are handed on.
    const std::string_view* split_key = nullptr;
  };

  // Appends without ordered_map's own lookup, which would be linear per key:
  // the duplicate check above already ran.
  Value* insert(Value&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *frames_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = parent.get_ref<Value::object_t&>();
    using Base = typename Value::object_t::Container;
    auto& storage = static_cast<Base&>(members);
    if (replacing_) {
      // The later value takes the place of the first occurrence.
      replacing_ = false;
      for (auto& member : storage) {
        if (member.first == pending_key_) {
          member.second = std::move(v);
          return &member.second;
        }
      }
    }
    storage.emplace_back(std::move(pending_key_), std::move(v));
    return &storage.back().second;
  }

  bool put(Value&& v) {
    if (in_split_array()) return hand_on(*frames_.back().split_key, std::move(v));
    insert(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    if (frames_.size() >= max_depth_) return false;
    // An array held by one of the chosen keys of the top-level object.
    const std::string_view* split_key = nullptr;
    if (split_ != nullptr && frames_.size() == 1 && container.is_array() &&
        frames_.back().value->is_object()) {
      for (const std::string_view& key : split_->keys)
        if (key == pending_key_) split_key = &key;
    }
    Value* placed = insert(std::move(container));
    frames_.push_back(Frame{placed, nullptr, split_key});
    return true;
  }

  bool close() {
    frames_.pop_back();
    if (!in_split_array()) return true;
    // The element just completed leaves the tree.
    auto& items = frames_.back().value->get_ref<Value::array_t&>();
    Value element = std::move(items.back());
    items.pop_back();
    return hand_on(*frames_.back().split_key, std::move(element));
  }

  bool in_split_array() const { return !frames_.empty() && frames_.back().split_key != nullptr; }

  bool hand_on(std::string_view key, Value&& element) {
    auto taken = split_->take(key, std::move(element));
    if (taken) return true;
    refusal_ = std::move(taken).error();
    return false;
  }

  std::size_t max_depth_;
  bool keep_last_repeat_;
  const ElementSplit* split_;
  std::optional<LauncherError> refusal_;
  bool replacing_ = false;
  Value root_;
  std::vector<Frame> frames_;
  std::string pending_key_;
};

bool starts_with_bom(std::string_view text) {
  return text.substr(0, 3) == "\xEF\xBB\xBF";
}

// Text held in blocks, read once from front to back: each block is handed
// back as soon as the reader has passed it.
class ConsumedBlocks {
 public:
  explicit ConsumedBlocks(std::vector<std::string>& blocks) : blocks_(&blocks) { skip_empty(); }
  ConsumedBlocks() = default;

  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  using iterator_category = std::input_iterator_tag;

  const char& operator*() const { return (*blocks_)[block_][at_]; }
  ConsumedBlocks& operator++() {
    if (++at_ == (*blocks_)[block_].size()) {
      std::string().swap((*blocks_)[block_]);
      ++block_;
      at_ = 0;
      skip_empty();
    }
    return *this;
  }
  // Positions are only ever compared with the end, a default iterator.
  bool operator==(const ConsumedBlocks& other) const { return at_end() == other.at_end(); }

 private:
  bool at_end() const { return blocks_ == nullptr || block_ == blocks_->size(); }
  void skip_empty() {
    while (block_ < blocks_->size() && (*blocks_)[block_].empty()) ++block_;
  }
  std::vector<std::string>* blocks_ = nullptr;
  std::size_t block_ = 0;
  std::size_t at_ = 0;
};

std::string first_bytes(const std::vector<std::string>& blocks, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size() && out.size() < count; ++i)
    out.append(std::string_view(blocks[i]).substr(0, count - out.size()));
  return out;
}

template <class Iterator>
Result<Value> parse(std::string_view head, Iterator first, Iterator last, ParseLimits limits,
                    bool keep_last_repeat, const ElementSplit* split = nullptr) {
  // nlohmann skips a leading byte-order mark; JSON exchanged between systems
  // must not carry one.
  if (starts_with_bom(head)) return fail(errors::invalid_data());
  try {
    StrictBuilder builder(limits.max_depth, keep_last_repeat, split);
    const bool ok =
        Value::sax_parse(std::move(first), std::move(last), &builder, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
    if (auto refusal = builder.refusal()) return fail(std::move(*refusal));
    if (!ok) return fail(errors::invalid_data());
    return builder.take();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return fail(errors::invalid_data());
  }
}

Result<Value> parse(std::string_view text, ParseLimits limits, bool keep_last_repeat,
                    const ElementSplit* split = nullptr) {
  return parse(text, text.begin(), text.end(), limits, keep_last_repeat, split);
}

}  // namespace

Result<Value> parse_strict(std::string_view text, ParseLimits limits) {
  return parse(text, limits, false);
}

Result<Value> parse_keeping_last_repeat(std::string_view text, ParseLimits limits) {
  return parse(text, limits, true);
}

Result<Value> parse_strict_splitting(std::string_view text, const ElementSplit& split, ParseLimits limits) {
  return parse(text, limits, false, &split);
}

Result<Value> parse_strict_splitting(std::vector<std::string>&& blocks, const ElementSplit& split,
                                     ParseLimits limits) {
  return parse(first_bytes(blocks, 3), ConsumedBlocks(blocks), ConsumedBlocks(), limits, false, &split);
}

Result<std::string> write(const Value& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return fail(errors::invalid_data());
  }
}

Result<bool> as_bool(const Value& value) {
  if (!value.is_boolean()) return fail(errors::invalid_data());
  return value.get<bool>();
}

Result<std::string> as_string(const Value& value) {
  if (!value.is_string()) return fail(errors::invalid_data());
  return value.get_ref<const std::string&>();
}

Result<double> as_number(const Value& value) {
  if (!value.is_number()) return fail(errors::invalid_data());
  return value.get<double>();
}

Result<ObjectReader> ObjectReader::open(const Value& value) {
  if (!value.is_object()) return fail(errors::invalid_data());
  return ObjectReader(value);
}

void ObjectReader::mark(std::string_view key) {
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.push_back(key);
}

const Value* ObjectReader::find(std::string_view key) {
  for (const auto& [name, value] : object_->get_ref<const Value::object_t&>()) {
    if (name == key) {
      mark(name);
      return &value;
    }
  }
  return nullptr;
}

Result<const Value*> ObjectReader::required(std::string_view key) {
  const Value* value = find(key);
  if (value == nullptr) return fail(errors::invalid_data());
  return value;
}

Result<std::string> ObjectReader::string(std::string_view key) {
  const Value* value = TRY(required(key));
  return as_string(*value);
}

Result<bool> ObjectReader::boolean(std::string_view key) {
  const Value* value = TRY(required(key));
  return as_bool(*value);
}

Result<double> ObjectReader::number(std::string_view key) {
  const Value* value = TRY(required(key));
  return as_number(*value);
}

Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) {
  const Value* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  return as_string(*value).map([](std::string s) { return std::optional<std::string>(std::move(s)); });
}

Result<void> ObjectReader::close() const {
  // Keys are unique (the reader refuses repeats), so counting suffices.
  if (known_.size() != object_->size()) return fail(errors::invalid_data());
  return {};
}

}  // namespace launcher::json
