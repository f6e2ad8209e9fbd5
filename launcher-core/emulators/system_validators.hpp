// Structural judgements of console system files: BIOS images, key files,
// firmware and executables. They look at sizes, magic numbers and syntax only;
// whether a BIOS or a key is genuine is for the emulator to find out when it
// runs. Everything here works on bytes already in memory, bounded by the
// caller, so each judgement is cheap and can be fed any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace launcher {

inline constexpr std::uint64_t kPs2BiosMinBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t kPs2BiosMaxBytes = 8 * 1024 * 1024;

// SYSTEM_FILE_UNKNOWN, for a file a standalone emulator would not take.
LauncherError system_file_unfit();

// A PlayStation 2 BIOS: a ROM directory ("RESET" first) naming ROMDIR at its
// own place and a well-formed ROMVER.
bool valid_ps2_bios(std::string_view bytes);

// Cemu's keys.txt: one or more lines of 32 hex digits (not all zero), with
// "#" and ";" starting comments.
bool valid_cemu_keys(std::string_view bytes);

// Key name to value text of a prod.keys (or, with `title_keys`, a
// title.keys); SYSTEM_FILE_UNKNOWN for anything malformed or without a key
// that matters.
using SwitchKeys = std::map<std::string, std::string, std::less<>>;
Result<SwitchKeys> switch_keys(std::string_view bytes, bool title_keys);

// A DS or DSi BIOS or firmware image read whole, judged for the melonDS
// setting that names it (the NAND has a rule of its own).
bool valid_ds_image(std::string_view bytes, std::string_view setting);

// The DSi NAND sizes and the footer that identifies the console.
bool valid_dsi_nand_size(std::uint64_t size);
bool valid_dsi_nand_footer(std::string_view footer);

// Reads at most `length` bytes from `offset`; fewer when the file ends first.
using RangeReader = std::function<Result<std::string>(std::uint64_t offset, std::size_t length)>;

// A PlayStation 3 executable: a big-endian 64-bit PowerPC ELF, or an SCE
// container holding one. `header` is the file's first (up to) 128 bytes and
// `size` its length; `read` fetches the inner ELF header.
Result<bool> ps3_image(std::string_view header, std::uint64_t size, const RangeReader& read);

}  // namespace launcher
