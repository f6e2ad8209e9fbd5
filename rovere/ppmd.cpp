/*
 * Decodes bytes with an adaptive context model whose contexts and symbol statistics live in one
 * byte heap, addressed by 32-bit offsets, and fed by a range coder. start_block reads a block's
 * parameters, sizes the heap and calls restart_model, which builds a root context holding all 256
 * symbols. decode_char codes from min_context_ through decode_bin_symbol or decode_symbol1,
 * escapes down the suffix chain with decode_symbol2 while masking symbols already ruled out, then
 * update_model adds the symbol to the longer contexts it skipped. The model hands each symbol's
 * interval to the coder through low_count_, high_count_ and scale_, and coder_decode then narrows
 * low_ and range_. When the sub-allocator or the text area runs dry, the model restarts from
 * scratch.
 */
#include "rovere/ppmd.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace rovere {

// Six bytes, so two states fill one 12-byte unit; the successor is split into 16-bit halves to
// keep that size.
struct PpmModel::State {
  std::uint8_t symbol;
  std::uint8_t freq;
  std::uint16_t successor_low;
  std::uint16_t successor_high;
};

struct PpmModel::Context {
  // Count of states; with exactly 1 the state is stored inline over summ_freq and stats, which
  // together give its 6 bytes.
  std::uint16_t num_stats;
  std::uint16_t summ_freq;  // with one state, the state lies here instead
  std::uint32_t stats;
  // Offset of the context one symbol shorter, 0 at the root.
  std::uint32_t suffix;
};

namespace {

// The size of a Context and the grain of every allocation.
constexpr unsigned kUnit = 12;
// Number of block-size classes, growing from 1 unit up to 128 units in the last class.
constexpr unsigned kIndexes = 38;
constexpr int kMaxOrder = 64;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kTotBits = 14;
constexpr unsigned kInterval = 1u << kPeriodBits;
constexpr unsigned kBinScale = 1u << kTotBits;
constexpr unsigned kMaxFreq = 124;
// Normalization thresholds: bytes are shifted in while low_ and low_ + range_ agree on their top
// byte or range_ falls below kBottom.
constexpr std::uint32_t kTop = 1u << 24;
constexpr std::uint32_t kBottom = 1u << 15;
constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
// The model's first byte sits this far into the heap, so that offset 0 is
// never a valid reference.
constexpr std::uint32_t kHeapOffset = 4;

// Lookup tables built once on first use.
struct Tables {
  std::uint8_t index_units[kIndexes];
  std::uint8_t units_index[128];
  std::uint8_t ns_index[256];
  std::uint8_t ns_bs_index[256];
  std::uint8_t hb_flag[256];
  Tables() {
    unsigned k = 0;
    for (unsigned i = 0; i < kIndexes; ++i) {
      // Steps of 1, 2, 3 and then 4 units give classes 1,2,3,4,6,8,10,12,15,...,24,28,...,128.
      k += i < 4 ? 1 : i < 8 ? 2 : i < 12 ? 3 : 4;
      index_units[i] = static_cast<std::uint8_t>(k);
    }
    // Maps a unit count to the smallest class holding it, e.g. 5 units to index 4, which holds 6
    // units.
    for (unsigned units = 1, i = 0; units <= 128; ++units) {
      if (index_units[i] < units) ++i;
      units_index[units - 1] = static_cast<std::uint8_t>(i);
    }
    // Indexed by a suffix's stat count minus one: 0, 2, 4 for 3 to 11 states, 6 above.
    ns_bs_index[0] = 0;
    ns_bs_index[1] = 2;
    std::memset(ns_bs_index + 2, 4, 9);
    std::memset(ns_bs_index + 11, 6, 256 - 11);
    unsigned i = 0;
    for (; i < 3; ++i) ns_index[i] = static_cast<std::uint8_t>(i);
    // After 0,1,2, each value m repeats m-2 times, so index 255 reaches 24, the last row of see_.
    for (unsigned m = i, step = 1, left = 1; i < 256; ++i) {
      ns_index[i] = static_cast<std::uint8_t>(m);
      if (--left == 0) {
        left = ++step;
        ++m;
      }
    }
    // 8 for symbols at or above 0x40, 0 below; used as a column offset.
    std::memset(hb_flag, 0, 0x40);
    std::memset(hb_flag + 0x40, 8, 0x100 - 0x40);
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

unsigned i2u(unsigned index) {
  return tables().index_units[index];
}
// Valid for 1 to 128 units.
unsigned u2i(unsigned units) {
  return tables().units_index[units - 1];
}
std::uint32_t u2b(unsigned units) {
  return units * kUnit;
}

// A free block while the free lists are rebuilt.
struct Node {
  // Zero marks a free block during merging; anything else stops a merge.
  std::uint16_t stamp;
  std::uint16_t units;
  std::uint32_t next;
  std::uint32_t prev;
};

}  // namespace

PpmModel::PpmModel() = default;
PpmModel::~PpmModel() = default;

// Takes summ >> shift, at least 1, and subtracts it from summ, e.g. summ 80, shift 3 gives 10 and
// leaves 70.
unsigned PpmModel::See::mean() {
  const unsigned r = summ >> shift;
  summ = static_cast<std::uint16_t>(summ - r);
  return r + (r == 0);
}

void PpmModel::See::update() {
  // Doubling summ as shift rises keeps the mean unchanged; once shift reaches kPeriodBits the
  // estimate stops adapting.
  if (shift < kPeriodBits && --count == 0) {
    summ = static_cast<std::uint16_t>(summ + summ);
    count = static_cast<std::uint8_t>(3 << shift++);
  }
}

PpmModel::Context* PpmModel::context(std::uint32_t r) const {
  return reinterpret_cast<Context*>(heap_.get() + r);
}
PpmModel::State* PpmModel::stats(const Context* c) const {
  return reinterpret_cast<State*>(heap_.get() + c->stats);
}
PpmModel::State* PpmModel::one_state(Context* c) {
  // The inline state overlays summ_freq and stats.
  return reinterpret_cast<State*>(&c->summ_freq);
}
std::uint32_t PpmModel::successor(const State* s) {
  return s->successor_low | (std::uint32_t{s->successor_high} << 16);
}
void PpmModel::set_successor(State* s, std::uint32_t r) {
  s->successor_low = static_cast<std::uint16_t>(r);
  s->successor_high = static_cast<std::uint16_t>(r >> 16);
}
bool PpmModel::valid_context(std::uint32_t r) const {
  // Rejects offsets in the text area and any context that would run past the heap's end.
  return r > ref(text_) && heap_.get() + r <= heap_end_ - kUnit;
}

// ---- the sub-allocator ----

void PpmModel::insert_node(void* p, unsigned index) {
  // A free block's first 4 bytes hold the next block's offset; offset 0 ends a list.
  std::memcpy(p, &free_list_[index], 4);
  free_list_[index] = ref(p);
}

void* PpmModel::remove_node(unsigned index) {
  std::uint8_t* p = heap_.get() + free_list_[index];
  std::memcpy(&free_list_[index], p, 4);
  return p;
}

void PpmModel::split_block(void* pv, unsigned old_index, unsigned new_index) {
  // Frees the tail past the new size; a tail with no exact class is split into the next class down
  // plus a remainder. E.g. class 7 (12 units) to class 2 (3 units): a diff of 9 frees 8 units,
  // then 1.
  unsigned diff = i2u(old_index) - i2u(new_index);
  std::uint8_t* p = static_cast<std::uint8_t*>(pv) + u2b(i2u(new_index));
  unsigned i = u2i(diff);
  if (i2u(i) != diff) {
    insert_node(p, --i);
    p += u2b(i2u(i));
    diff -= i2u(i);
  }
  insert_node(p, u2i(diff));
}

void PpmModel::glue_free_blocks() {
  std::uint8_t* base = heap_.get();
  auto node = [base](std::uint32_t r) { return reinterpret_cast<Node*>(base + r); };
  // The spare unit past the model heads the list and stops every merge at
  // the model's end.
  const std::uint32_t head = kHeapOffset + size_;
  std::uint32_t n = head;
  // Allows 255 failed searches of the larger classes before the next merge.
  glue_count_ = 255;
  // Drains every free list into one ring linked through next and prev, stamping each block free
  // with its size.
  for (unsigned i = 0; i < kIndexes; ++i) {
    const auto units = static_cast<std::uint16_t>(i2u(i));
    std::uint32_t next = free_list_[i];
    free_list_[i] = 0;
    while (next != 0) {
      Node* current = node(next);
      std::uint32_t link;
      std::memcpy(&link, current, 4);
      current->next = n;
      node(n)->prev = next;
      n = next;
      next = link;
      current->stamp = 0;
      current->units = units;
    }
  }
  node(head)->stamp = 1;
  node(head)->next = n;
  node(n)->prev = head;
  // Marks the unallocated gap as in use so no block merges into it.
  if (lo_unit_ != hi_unit_) reinterpret_cast<Node*>(lo_unit_)->stamp = 1;

  // Absorbs each following free block and unlinks it from the ring, stopping at a block in use or
  // when the size would no longer fit 16 bits.
  while (n != head) {
    Node* current = node(n);
    std::uint32_t units = current->units;
    for (;;) {
      Node* after = node(n + units * kUnit);
      units += after->units;
      if (after->stamp != 0 || units >= 0x10000) break;
      node(after->prev)->next = after->next;
      node(after->next)->prev = after->prev;
      current->units = static_cast<std::uint16_t>(units);
    }
    n = current->next;
  }

  // Splits merged runs into 128-unit blocks and one rest; a rest with no exact class leaves at
  // most 3 units, whose index is units - 1. E.g. 5 units gives a 4-unit block and a 1-unit block.
  for (n = node(head)->next; n != head;) {
    std::uint8_t* p = base + n;
    const std::uint32_t next = node(n)->next;
    unsigned units = node(n)->units;
    for (; units > 128; units -= 128, p += u2b(128)) insert_node(p, kIndexes - 1);
    unsigned i = u2i(units);
    if (i2u(i) != units) {
      const unsigned k = i2u(--i);
      insert_node(p + u2b(k), units - k - 1);
    }
    insert_node(p, i);
    n = next;
  }
}

void* PpmModel::alloc_units_rare(unsigned index) {
  // Merges the free blocks first when the countdown has run out, then retries the exact class.
  if (glue_count_ == 0) {
    glue_free_blocks();
    if (free_list_[index] != 0) return remove_node(index);
  }
  unsigned i = index;
  do {
    if (++i == kIndexes) {
      const std::uint32_t bytes = u2b(i2u(index));
      --glue_count_;
      // Otherwise carves the block from the top of the text area, lowering units_start_, while
      // more than its size is left.
      if (static_cast<std::uint32_t>(units_start_ - text_) > bytes) return units_start_ -= bytes;
      return nullptr;
    }
  } while (free_list_[i] == 0);
  void* block = remove_node(i);
  split_block(block, i, index);
  return block;
}

// Tries the exact free list, then the bottom of the unallocated gap, then the slower paths.
void* PpmModel::alloc_units(unsigned units) {
  const unsigned index = u2i(units);
  if (free_list_[index] != 0) return remove_node(index);
  const std::uint32_t bytes = u2b(i2u(index));
  if (static_cast<std::uint32_t>(hi_unit_ - lo_unit_) >= bytes) {
    void* block = lo_unit_;
    lo_unit_ += bytes;
    return block;
  }
  return alloc_units_rare(index);
}

void* PpmModel::alloc_context() {
  // Contexts come from the top of the gap, unit blocks from its bottom.
  if (hi_unit_ != lo_unit_) return hi_unit_ -= kUnit;
  if (free_list_[0] != 0) return remove_node(0);
  return alloc_units_rare(0);
}

void* PpmModel::expand_units(void* old, unsigned old_units) {
  const unsigned i0 = u2i(old_units);
  // Returns the block unchanged when one more unit still fits its class; on failure the old block
  // stays in place.
  if (i0 == u2i(old_units + 1)) return old;
  void* block = alloc_units(old_units + 1);
  if (block != nullptr) {
    std::memcpy(block, old, u2b(old_units));
    insert_node(old, i0);
  }
  return block;
}

void* PpmModel::shrink_units(void* old, unsigned old_units, unsigned new_units) {
  const unsigned i0 = u2i(old_units);
  const unsigned i1 = u2i(new_units);
  if (i0 == i1) return old;
  // Prefers moving to a free block of the smaller class; otherwise it shrinks in place and frees
  // the tail.
  if (free_list_[i1] != 0) {
    void* block = remove_node(i1);
    std::memcpy(block, old, u2b(new_units));
    insert_node(old, i0);
    return block;
  }
  split_block(old, i0, i1);
  return old;
}

void PpmModel::free_units(void* p, unsigned units) {
  insert_node(p, u2i(units));
}

// ---- the model ----

void PpmModel::clear_mask() {
  // A symbol is masked while its mark equals esc_count_, so raising esc_count_ unmasks all at
  // once; the marks are cleared only when the count restarts.
  esc_count_ = 1;
  std::memset(char_mask_, 0, sizeof char_mask_);
}

void PpmModel::restart_model() {
  std::memset(char_mask_, 0, sizeof char_mask_);
  std::memset(free_list_, 0, sizeof free_list_);
  text_ = heap_.get() + kHeapOffset;
  hi_unit_ = text_ + size_;
  // The top seven eighths of the heap, in whole units, are for units; the text of past symbols
  // grows up from text_ below them.
  lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / kUnit * 7 * kUnit;
  glue_count_ = 0;

  order_fall_ = max_order_;
  // E.g. order 6 starts the run length at -7.
  run_length_ = init_rl_ = -std::min(max_order_, 12) - 1;
  prev_success_ = 0;

  // Root context: 256 states of frequency 1 fill 128 units exactly.
  min_context_ = max_context_ = static_cast<Context*>(alloc_context());
  min_context_->suffix = 0;
  min_context_->num_stats = 256;
  min_context_->summ_freq = 257;
  found_state_ = static_cast<State*>(alloc_units(128));
  min_context_->stats = ref(found_state_);
  for (unsigned i = 0; i < 256; ++i) {
    State* s = found_state_ + i;
    s->symbol = static_cast<std::uint8_t>(i);
    s->freq = 1;
    set_successor(s, 0);
  }
  for (unsigned i = 0; i < 128; ++i) {
    for (unsigned k = 0; k < 8; ++k) {
      const auto value = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
      // Each of the 8 starting values fills every eighth column of the row.
      for (unsigned m = 0; m < 64; m += 8) bin_summ_[i][k + m] = value;
    }
  }
  for (unsigned i = 0; i < 25; ++i) {
    for (unsigned k = 0; k < 16; ++k) {
      See& see = see_[i][k];
      see.shift = kPeriodBits - 4;
      // E.g. row 0 starts at summ 80 with shift 3, a mean of 10.
      see.summ = static_cast<std::uint16_t>((5 * i + 10) << see.shift);
      see.count = 4;
    }
  }
}

void PpmModel::decode_bin_symbol() {
  State* rs = one_state(min_context_);
  const auto& t = tables();
  // found_state_ still holds the previous symbol here.
  hi_bits_flag_ = t.hb_flag[found_state_->symbol];
  // Row is the frequency minus one, at most 127; the column adds the previous success, the
  // suffix's size class, the high-bit flags of both symbols and 0x20 while run_length_ is
  // negative, at most 63.
  std::uint16_t& bs =
      bin_summ_[rs->freq - 1][prev_success_ + t.ns_bs_index[context(min_context_->suffix)->num_stats - 1] +
                              hi_bits_flag_ + 2 * t.hb_flag[rs->symbol] + ((run_length_ >> 26) & 0x20)];
  const unsigned mean = (bs + (1u << (kPeriodBits - 2))) >> kPeriodBits;
  // The lone symbol's share is bs out of kBinScale; a count below bs decodes it.
  if (current_shift_count(kTotBits) < bs) {
    found_state_ = rs;
    rs->freq = static_cast<std::uint8_t>(rs->freq + (rs->freq < 128));
    low_count_ = 0;
    high_count_ = bs;
    bs = static_cast<std::uint16_t>(bs + kInterval - mean);
    prev_success_ = 1;
    ++run_length_;
  } else {
    low_count_ = bs;
    bs = static_cast<std::uint16_t>(bs - mean);
    high_count_ = kBinScale;
    // bs is below kBinScale, so bs >> 10 stays within the 16 entries.
    init_esc_ = kExpEscape[bs >> 10];
    num_masked_ = 1;
    char_mask_[rs->symbol] = esc_count_;
    prev_success_ = 0;
    // A null found_state_ signals an escape to the caller.
    found_state_ = nullptr;
  }
}

bool PpmModel::decode_symbol1() {
  scale_ = min_context_->summ_freq;
  State* p = stats(min_context_);
  const std::uint32_t count = current_count();
  if (count >= scale_) return false;
  unsigned hi = p->freq;
  // The first state is checked alone since it is kept the most frequent.
  if (count < hi) {
    high_count_ = hi;
    prev_success_ = 2 * hi > scale_;
    run_length_ += prev_success_;
    found_state_ = p;
    hi += 4;
    p->freq = static_cast<std::uint8_t>(hi);
    min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
    if (hi > kMaxFreq) rescale();
    low_count_ = 0;
    return true;
  }
  // The escape path reads the previous symbol's state.
  if (found_state_ == nullptr) return false;
  prev_success_ = 0;
  int i = min_context_->num_stats - 1;
  while ((hi += (++p)->freq) <= count) {
    // All states passed, so this is an escape: every symbol of the context is masked and the
    // escape takes the rest of scale_.
    if (--i == 0) {
      hi_bits_flag_ = tables().hb_flag[found_state_->symbol];
      low_count_ = hi;
      char_mask_[p->symbol] = esc_count_;
      i = (num_masked_ = min_context_->num_stats) - 1;
      found_state_ = nullptr;
      do {
        char_mask_[(--p)->symbol] = esc_count_;
      } while (--i);
      high_count_ = scale_;
      return true;
    }
  }
  high_count_ = hi;
  low_count_ = hi - p->freq;
  update1(p);
  return true;
}

PpmModel::See* PpmModel::make_esc_freq2(int diff) {
  if (min_context_->num_stats != 256) {
    const Context* suffix = context(min_context_->suffix);
    const int ns = min_context_->num_stats;
    // The column adds whether the suffix has more than diff extra states, whether the total is
    // small for the count, whether more are masked than left, and the high-bit flag, at most 15.
    See* see = &see_[tables().ns_index[diff - 1]][(diff < suffix->num_stats - ns) +
                                                  2 * (min_context_->summ_freq < 11 * ns) +
                                                  4 * (num_masked_ > diff) + hi_bits_flag_];
    scale_ = see->mean();
    return see;
  }
  // The root context escapes with a fixed weight of 1 through dummy_see_.
  scale_ = 1;
  return &dummy_see_;
}

bool PpmModel::decode_symbol2() {
  int i = min_context_->num_stats - num_masked_;
  if (i <= 0) return false;
  See* see = make_esc_freq2(i);
  State* found[256];
  int n = 0;
  State* p = stats(min_context_) - 1;
  unsigned hi = 0;
  // Gathers the unmasked states and the sum of their frequencies.
  do {
    do {
      ++p;
    } while (char_mask_[p->symbol] == esc_count_);
    hi += p->freq;
    if (n >= 256) return false;
    found[n++] = p;
  } while (--i);
  scale_ += hi;
  const std::uint32_t count = current_count();
  if (count >= scale_) return false;
  if (count < hi) {
    int k = 0;
    p = found[0];
    hi = p->freq;
    while (hi <= count) {
      if (++k >= n) return false;
      p = found[k];
      hi += p->freq;
    }
    high_count_ = hi;
    low_count_ = hi - p->freq;
    see->update();
    update2(p);
  } else {
    low_count_ = hi;
    high_count_ = scale_;
    for (int k = 0; k < n; ++k) char_mask_[found[k]->symbol] = esc_count_;
    see->summ = static_cast<std::uint16_t>(see->summ + scale_);
    num_masked_ = min_context_->num_stats;
  }
  return true;
}

void PpmModel::update1(State* p) {
  found_state_ = p;
  p->freq = static_cast<std::uint8_t>(p->freq + 4);
  min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
  // Moves the state one place forward when it overtakes its neighbour, keeping a rough descending
  // order.
  if (p[0].freq > p[-1].freq) {
    std::swap(p[0], p[-1]);
    found_state_ = --p;
    if (p->freq > kMaxFreq) rescale();
  }
}

void PpmModel::update2(State* p) {
  found_state_ = p;
  p->freq = static_cast<std::uint8_t>(p->freq + 4);
  min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
  if (p->freq > kMaxFreq) rescale();
  // A decoded symbol lifts all masks for the next byte.
  ++esc_count_;
  run_length_ = init_rl_;
}

void PpmModel::rescale() {
  const int old_ns = min_context_->num_stats;
  int i = old_ns - 1;
  State* first = stats(min_context_);
  State* p = found_state_;
  // Moves the found state to the front before halving.
  for (; p != first; --p) std::swap(p[0], p[-1]);
  first->freq = static_cast<std::uint8_t>(first->freq + 4);
  min_context_->summ_freq = static_cast<std::uint16_t>(min_context_->summ_freq + 4);
  int esc_freq = min_context_->summ_freq - p->freq;
  const int adder = order_fall_ != 0;
  // Halves every frequency, rounding up below max order, e.g. 7 becomes 4, or 3 at max order,
  // where a frequency of 1 drops to 0.
  p->freq = static_cast<std::uint8_t>((p->freq + adder) >> 1);
  int summ = p->freq;
  do {
    esc_freq -= (++p)->freq;
    p->freq = static_cast<std::uint8_t>((p->freq + adder) >> 1);
    summ += p->freq;
    // Insertion step that keeps states sorted by descending frequency.
    if (p[0].freq > p[-1].freq) {
      State* p1 = p;
      const State tmp = *p1;
      do {
        p1[0] = p1[-1];
      } while (--p1 != first && tmp.freq > p1[-1].freq);
      *p1 = tmp;
    }
  } while (--i);
  // States at zero are dropped and their count added to the escape mass.
  if (p->freq == 0) {
    do {
      ++i;
    } while ((--p)->freq == 0);
    esc_freq += i;
    min_context_->num_stats = static_cast<std::uint16_t>(min_context_->num_stats - i);
    // With one state left, its frequency is halved as often as the escape mass, and it moves
    // inline.
    if (min_context_->num_stats == 1) {
      State tmp = *first;
      do {
        tmp.freq = static_cast<std::uint8_t>(tmp.freq - (tmp.freq >> 1));
        esc_freq >>= 1;
      } while (esc_freq > 1);
      // Two states per unit, so n states use (n + 1) / 2 units.
      free_units(first, (old_ns + 1) >> 1);
      *(found_state_ = one_state(min_context_)) = tmp;
      return;
    }
  }
  esc_freq -= esc_freq >> 1;
  min_context_->summ_freq = static_cast<std::uint16_t>(summ + esc_freq);
  const unsigned n0 = (old_ns + 1) >> 1;
  const unsigned n1 = (min_context_->num_stats + 1) >> 1;
  if (n0 != n1) min_context_->stats = ref(shrink_units(first, n0, n1));
  found_state_ = stats(min_context_);
}

// Follows the suffix chain and collects the states for the found symbol whose successor still
// points into the text, stopping at the first suffix whose state names a real context.
PpmModel::Context* PpmModel::create_successors(bool skip) {
  Context* c = min_context_;
  const std::uint32_t up_branch = successor(found_state_);
  State* ps[kMaxOrder];
  int count = 0;
  if (!skip) ps[count++] = found_state_;
  while (c->suffix != 0) {
    c = context(c->suffix);
    State* s;
    if (c->num_stats != 1) {
      s = stats(c);
      while (s->symbol != found_state_->symbol) ++s;
    } else {
      s = one_state(c);
    }
    const std::uint32_t next = successor(s);
    if (next != up_branch) {
      c = context(next);
      break;
    }
    if (count >= kMaxOrder) return nullptr;
    ps[count++] = s;
  }
  if (count == 0) return c;

  State up;
  // A text successor points at the byte that followed, so the new contexts predict that byte and
  // point one byte further.
  up.symbol = heap_[up_branch];
  set_successor(&up, up_branch + 1);
  if (c->num_stats != 1) {
    if (reinterpret_cast<std::uint8_t*>(c) <= text_) return nullptr;
    State* s = stats(c);
    while (s->symbol != up.symbol) ++s;
    const unsigned cf = s->freq - 1u;
    // cf and s0 count frequency above 1 for this symbol and for all others; e.g. cf 3, s0 10 gives
    // 2, and cf 9, s0 4 gives 1 + 29 / 8 = 4.
    const unsigned s0 = c->summ_freq - c->num_stats - cf;
    if (2 * cf > s0 && s0 == 0) return nullptr;
    up.freq =
        static_cast<std::uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
  } else {
    up.freq = one_state(c)->freq;
  }
  // Builds one-state contexts from the shortest order up, each the suffix of the next, and returns
  // the longest.
  do {
    auto* child = static_cast<Context*>(alloc_context());
    if (child == nullptr) return nullptr;
    child->num_stats = 1;
    *one_state(child) = up;
    child->suffix = ref(c);
    set_successor(ps[--count], ref(child));
    c = child;
  } while (count != 0);
  return c;
}

void PpmModel::update_model() {
  const State fs = *found_state_;
  const unsigned fs_freq = fs.freq;
  const std::uint8_t fs_symbol = fs.symbol;
  std::uint32_t fs_successor = successor(&fs);
  // Raises the symbol in the next shorter context by 2, or by 1 in a one-state context up to 32,
  // while it is still rare here.
  if (fs_freq < kMaxFreq / 4 && min_context_->suffix != 0) {
    Context* c = context(min_context_->suffix);
    if (c->num_stats != 1) {
      State* s = stats(c);
      if (s->symbol != fs_symbol) {
        do {
          ++s;
        } while (s->symbol != fs_symbol);
        if (s[0].freq >= s[-1].freq) {
          std::swap(s[0], s[-1]);
          --s;
        }
      }
      if (s->freq < kMaxFreq - 9) {
        s->freq = static_cast<std::uint8_t>(s->freq + 2);
        c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 2);
      }
    } else {
      State* s = one_state(c);
      s->freq = static_cast<std::uint8_t>(s->freq + (s->freq < 32));
    }
  }

  auto restart = [this] {
    restart_model();
    esc_count_ = 0;
  };

  // At max order, successors are built from past text and nothing is appended.
  if (order_fall_ == 0) {
    min_context_ = max_context_ = create_successors(true);
    if (min_context_ == nullptr) return restart();
    set_successor(found_state_, ref(min_context_));
    return;
  }

  *text_++ = fs_symbol;
  std::uint32_t next = ref(text_);
  // Text reaching the units area means memory is spent, so the model restarts.
  if (text_ >= units_start_) return restart();

  if (fs_successor != 0) {
    // Successors at or below the text position still point into the text and need real contexts.
    if (fs_successor <= next) {
      Context* created = create_successors(false);
      if (created == nullptr) return restart();
      fs_successor = ref(created);
    }
    if (--order_fall_ == 0) {
      next = fs_successor;
      text_ -= (max_context_ != min_context_);
    }
  } else {
    // A first sighting points at the text and keeps min_context_ as the next context.
    set_successor(found_state_, next);
    fs_successor = ref(min_context_);
  }

  const unsigned ns = min_context_->num_stats;
  // The found context's frequency mass beyond 1 per state, excluding the found symbol.
  const unsigned s0 = min_context_->summ_freq - ns - (fs_freq - 1);
  // Adds the symbol to each context that escaped on the way down.
  for (Context* c = max_context_; c != min_context_; c = context(c->suffix)) {
    unsigned ns1 = c->num_stats;
    if (ns1 != 1) {
      // Stats hold two states per unit, so an even count means the block is full.
      if ((ns1 & 1) == 0) {
        void* grown = expand_units(stats(c), ns1 >> 1);
        if (grown == nullptr) return restart();
        c->stats = ref(grown);
      }
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + (2 * ns1 < ns) +
                                                2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
    } else {
      // A one-state context turns into an array of two: its inline state is copied and doubled, or
      // set to kMaxFreq - 4 when that would reach 60.
      auto* s = static_cast<State*>(alloc_units(1));
      if (s == nullptr) return restart();
      *s = *one_state(c);
      c->stats = ref(s);
      if (s->freq < kMaxFreq / 4 - 1)
        s->freq = static_cast<std::uint8_t>(s->freq * 2);
      else
        s->freq = kMaxFreq - 4;
      c->summ_freq = static_cast<std::uint16_t>(s->freq + init_esc_ + (ns > 3));
    }
    // The new state's frequency scales with the found symbol's share; e.g. fs_freq 2, summ 10, s0
    // 20 gives cf 64 against sf 30, so 2, and summ rises by 3.
    std::uint32_t cf = 2 * fs_freq * (c->summ_freq + 6u);
    const std::uint32_t sf = s0 + c->summ_freq;
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + cf);
    }
    State* s = stats(c) + ns1;
    set_successor(s, next);
    s->symbol = fs_symbol;
    s->freq = static_cast<std::uint8_t>(cf);
    c->num_stats = static_cast<std::uint16_t>(++ns1);
  }
  max_context_ = min_context_ = context(fs_successor);
}

// ---- the range coder ----

void PpmModel::coder_init(BitInput& in) {
  low_ = code_ = 0;
  range_ = 0xFFFFFFFFu;
  // The first 4 bytes fill code_.
  for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | in.byte();
}

std::uint32_t PpmModel::current_count() {
  // A range that falls to 0 yields a count every caller rejects as out of range.
  range_ /= scale_;
  return range_ == 0 ? 0xFFFFFFFFu : (code_ - low_) / range_;
}

std::uint32_t PpmModel::current_shift_count(unsigned shift) {
  range_ >>= shift;
  return range_ == 0 ? 0xFFFFFFFFu : (code_ - low_) / range_;
}

void PpmModel::coder_decode() {
  // Narrows to [low_count_, high_count_) of the scaled range.
  low_ += range_ * low_count_;
  range_ *= high_count_ - low_count_;
}

void PpmModel::coder_normalize(BitInput& in) {
  for (;;) {
    if ((low_ ^ (low_ + range_)) >= kTop) {
      if (range_ >= kBottom) break;
      // Trims range_ to the distance from low_ to the next multiple of kBottom so the top bytes
      // agree.
      range_ = (0u - low_) & (kBottom - 1);
    }
    code_ = (code_ << 8) | in.byte();
    range_ <<= 8;
    low_ <<= 8;
  }
}

// ---- the block interface ----

Result<void> PpmModel::start_block(BitInput& in, int& escape, std::uint64_t max_bytes) {
  const unsigned flags = in.byte();
  // Bit 0x20 asks for a new model with a size byte, 0x40 brings an escape byte, the low 5 bits
  // give the order.
  const bool reset = flags & 0x20;
  unsigned megabytes = 0;
  if (reset) {
    megabytes = in.byte();
  } else if (!ready_) {
    return corrupt("PPM block continues no model");
  }
  if (flags & 0x40) escape = in.byte();
  coder_init(in);
  if (const Error* e = in.failure()) return tl::make_unexpected(*e);
  // A continuing block keeps the model as it stands.
  if (!reset) return {};

  // Stays false until the restart completes, so a failed reset leaves no model to go on with.
  ready_ = false;
  int order = static_cast<int>(flags & 0x1F) + 1;
  // Orders above 16 step by 3, e.g. 21 becomes 31 and 32 becomes 64.
  if (order > 16) order = 16 + (order - 16) * 3;
  if (order == 1) return corrupt("PPM order 1");
  // The size byte counts megabytes from 1, e.g. 24 gives 25 MiB.
  const std::uint64_t bytes = std::uint64_t{megabytes + 1} << 20;
  if (bytes > max_bytes) return fail(ErrorKind::limit, "PPM model over the memory limit");
  if (bytes != size_) {
    heap_.reset();
    size_ = 0;
    // A front pad keeps offset 0 unused and a spare unit past the end heads the merge ring.
    heap_.reset(new (std::nothrow) std::uint8_t[kHeapOffset + bytes + kUnit]);
    if (!heap_) return fail(ErrorKind::limit, "no memory for the PPM model");
    size_ = static_cast<std::uint32_t>(bytes);
    heap_end_ = heap_.get() + kHeapOffset + size_ + kUnit;
  }
  max_order_ = order;
  esc_count_ = 1;
  restart_model();
  // A shift of kPeriodBits means update never changes this estimate.
  dummy_see_.shift = kPeriodBits;
  dummy_see_.summ = 0;
  dummy_see_.count = 64;
  ready_ = true;
  return {};
}

int PpmModel::decode_char(BitInput& in) {
  // Offsets are checked before any context or stats block is read.
  if (!valid_context(ref(min_context_))) return -1;
  if (min_context_->num_stats != 1) {
    const std::uint32_t s = min_context_->stats;
    if (s <= ref(text_) || heap_.get() + s > heap_end_) return -1;
    if (!decode_symbol1()) return -1;
  } else {
    // A one-state context without a suffix cannot occur in a model built here, so the data does
    // not fit.
    if (min_context_->suffix == 0) return -1;
    decode_bin_symbol();
  }
  coder_decode();
  while (found_state_ == nullptr) {
    coder_normalize(in);
    // Skips suffixes whose states are all masked already.
    do {
      ++order_fall_;
      const std::uint32_t suffix = min_context_->suffix;
      if (!valid_context(suffix)) return -1;
      min_context_ = context(suffix);
    } while (min_context_->num_stats == num_masked_);
    if (!decode_symbol2()) return -1;
    coder_decode();
  }
  const int symbol = found_state_->symbol;
  const std::uint32_t next = successor(found_state_);
  // At max order with a real context as successor, moves there without updating.
  if (order_fall_ == 0 && next > ref(text_)) {
    min_context_ = max_context_ = context(next);
  } else {
    update_model();
    // A restart leaves esc_count_ at 0, as does esc_count_ wrapping, so the masks are cleared.
    if (esc_count_ == 0) clear_mask();
  }
  coder_normalize(in);
  if (in.failure()) return -1;
  return symbol;
}

}  // namespace rovere
