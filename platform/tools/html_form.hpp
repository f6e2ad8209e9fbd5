// HTML as the build embeds it: parsed by the HTML5 rules and written back in
// one normalised form (every attribute with a quoted value, the implied
// elements spelled out), with the text of each inline script kept aside so
// its hash source can join the page's policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::html {

struct NormalisedPage {
  std::string text;
  // In document order, exactly as the browser will hash them.
  std::vector<std::string> inline_scripts;
};

// Nothing when the parser gives up (it does so only on resource limits).
std::optional<NormalisedPage> normalise(std::string_view page);

// The `src` of every script element, in document order.
std::vector<std::string> script_sources(std::string_view page);

}  // namespace launcher::html
