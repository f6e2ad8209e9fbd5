// Any bytes as a header block: the fields read must be well formed, lookups
// must agree with the field list, and writing the fields out again and reading
// them back must give the same fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using launcher::http::Headers;
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  const Headers headers = Headers::parse(block);
  std::string written = "HTTP/1.1 200 OK\r\n";
  for (const auto& field : headers.fields()) {
    if (field.name.empty() || field.name.find_first_of(":\r\n \t") != std::string::npos) std::abort();
    if (field.value.find('\n') != std::string::npos) std::abort();
    const std::string_view value = field.value;
    if (!value.empty() &&
        (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
      std::abort();
    const auto first = headers.find(field.name);
    const auto all = headers.all(field.name);
    if (!first || all.empty() || *first != all.front()) std::abort();
    written += field.name + ": " + field.value + "\r\n";
  }
  written += "\r\n";
  const Headers again = Headers::parse(written);
  if (again.fields().size() != headers.fields().size()) std::abort();
  for (std::size_t i = 0; i < again.fields().size(); ++i) {
    if (again.fields()[i].name != headers.fields()[i].name ||
        again.fields()[i].value != headers.fields()[i].value)
      std::abort();
  }
  return 0;
}
