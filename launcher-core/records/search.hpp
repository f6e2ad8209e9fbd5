// Search keys: the normalised form of a game's name that the catalog server
// precomputes and the store compares against.
#pragma once

#include <string>
#include <string_view>

namespace launcher::search {

// Canonical decomposition, marks dropped, full lower case, White_Space trimmed
// at both ends, in that order. The order matches the server's own keys, so it
// stays even where another order would look tidier.
std::string normalize(std::string_view text);

// The LIKE pattern (escape character '!') that finds the key of `text`
// anywhere inside a stored search key.
std::string escape(std::string_view text);

}  // namespace launcher::search
