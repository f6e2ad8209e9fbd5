// The Delta filter: each byte is stored as its difference from the byte
// `distance` places before it (1 to 256).
#pragma once

#include <cstddef>

#include "brenta/decoder.hpp"

namespace brenta {

Decoder make_delta_decoder(Decoder input, size_t distance);

}  // namespace brenta
