// The branch filters of 7z: x86, PowerPC, IA-64, ARM, ARM Thumb, SPARC, ARM64
// and RISC-V.
//
// Each converts the absolute addresses the encoder stored in branch
// instructions back to relative ones. A conversion looks a few bytes ahead,
// so it returns how many bytes at the front of the buffer are final; the rest
// waits for more input, and whatever is left at the end passes unchanged.
#pragma once

#include "brenta/decoder.hpp"

namespace brenta {

// BCJ_X86 to BCJ_RISCV.
bool is_branch_filter(Method method);

// The filter of `method`, one of the branch filters, over `input`.
Decoder make_branch_filter(Decoder input, Method method);

}  // namespace brenta
