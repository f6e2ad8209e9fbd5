#include "emulators/emulator_storage_yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <initializer_list>
#include <sstream>

#include "emulators/emulator_storage_ini.hpp"

namespace launcher {
namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (text == name) return true;
  return false;
}

// Moves past the digits of `text` from `at` that pass `is_digit`; how many.
template <class IsDigit>
std::size_t skip_digits(std::string_view text, std::size_t& at, IsDigit is_digit) {
  const std::size_t start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  return at - start;
}

bool decimal(char c) {
  return c >= '0' && c <= '9';
}

// [-+]? ( "." [0-9]+ | [0-9]+ ( "." [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
// which also covers the plain decimal integers.
bool decimal_number(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  const std::size_t whole = skip_digits(text, at, decimal);
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t fraction = skip_digits(text, at, decimal);
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    if (skip_digits(text, at, decimal) == 0) return false;
  }
  return at == text.size();
}

bool prefixed_integer(std::string_view text, std::string_view prefix, bool (*is_digit)(char)) {
  if (!text.starts_with(prefix)) return false;
  std::size_t at = prefix.size();
  return skip_digits(text, at, is_digit) > 0 && at == text.size();
}

// The plain scalars that the YAML 1.2 core schema types as null, boolean,
// integer or float. yaml-cpp already turns the null forms into null nodes;
// they are here anyway so the rule reads whole.
bool typed_plain_scalar(std::string_view text) {
  if (one_of(text, {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
                    ".nan", ".NaN", ".NAN"}))
    return true;
  std::string_view unsigned_text = text;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) unsigned_text.remove_prefix(1);
  if (one_of(unsigned_text, {".inf", ".Inf", ".INF"})) return true;
  return decimal_number(text) || prefixed_integer(text, "0o", [](char c) { return c >= '0' && c <= '7'; }) ||
         prefixed_integer(text, "0x", [](char c) {
           return decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The text of a node that is a string, none otherwise. A scalar written in
// quotes carries the non-specific tag "!", a plain one "?"; an explicit tag
// replaces either, so under a tag of another schema the text is typed as if
// it stood plain.
std::optional<std::string> string_of(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "!" || tag == std::string(kCoreTag) + "str") return text;
  if (tag.starts_with(kCoreTag)) return std::nullopt;
  if (typed_plain_scalar(text)) return std::nullopt;
  return text;
}

Result<YamlStrings> read_mapping(const YAML::Node& document) {
  if (!document.IsMap()) return fail(emulator_config());
  YamlStrings entries;
  for (auto it = document.begin(); it != document.end(); ++it) {
    auto key = string_of(it->first);
    if (!key) return fail(emulator_config());
    if (!entries.emplace(std::move(*key), string_of(it->second)).second) return fail(emulator_config());
  }
  return entries;
}

class IgnoreEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
  }
  void OnMapEnd() override {}
};

// How many documents the stream holds, counted no further than two.
// yaml-cpp's own LoadAll never stops on some malformed streams (a leading
// ",", for one): its parser keeps reporting an empty document without
// consuming anything, and LoadAll keeps collecting them until memory runs out.
int document_count(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  IgnoreEvents ignore;
  int count = 0;
  while (count < 2 && parser.HandleNextDocument(ignore)) ++count;
  return count;
}

}  // namespace

Result<YamlStrings> parse_yaml_strings(std::string_view text) {
  // yaml-cpp reports every problem by throwing; none may leave this module.
  try {
    const std::string stream(text);
    const int documents = document_count(stream);
    if (documents == 0) return YamlStrings{};
    if (documents != 1) return fail(emulator_config());
    return read_mapping(YAML::Load(stream));
  } catch (const std::exception&) {
    return fail(emulator_config());
  }
}

}  // namespace launcher
