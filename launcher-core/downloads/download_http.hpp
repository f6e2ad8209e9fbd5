// The vocabulary of an artifact transfer: its protocol errors and HTML
// sniffing. The retry rule, the control, the free-space probe and the
// download events it uses live in records/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "records/transfer_control.hpp"
#include "records/transfer_retry.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "support/time.hpp"

namespace launcher {

LauncherError protocol_error();  // INVALID_DOWNLOAD_RESPONSE
LauncherError interrupted();     // DOWNLOAD_CONNECTION, for a body that ended early

// How many of a body's first bytes the HTML check below is given.
inline constexpr std::size_t kHtmlSniffBytes = 512;

// The first bytes (at most kHtmlSniffBytes) look like an HTML page rather
// than a file.
bool is_html(std::string_view first_bytes);

}  // namespace launcher
