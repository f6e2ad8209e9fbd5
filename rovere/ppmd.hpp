// PPMd variant H, the context model RAR 2.9 uses for text, with RAR's range
// coder and the model's own sub-allocator of 12-byte units. Decoding must
// agree with the encoder bit for bit, down to when the model runs out of
// memory and starts over, so the allocator follows the model's published
// layout exactly; references inside the model are 32-bit offsets.
#pragma once

#include <cstdint>
#include <memory>

#include "rovere/bit_input.hpp"

namespace rovere {

class PpmModel {
 public:
  PpmModel();
  ~PpmModel();
  PpmModel(const PpmModel&) = delete;
  PpmModel& operator=(const PpmModel&) = delete;

  // Reads a PPM block's parameter bytes and starts its range coder. A block
  // that asks for a new model gets one of the size it names, refused when
  // that is over `max_bytes` before anything is allocated, and allocated
  // only when no model of that size is kept; `escape` takes the block's new
  // escape byte when it names one. A block that goes on with the model
  // fails while there is none.
  Result<void> start_block(BitInput& in, int& escape, std::uint64_t max_bytes);

  // Forgets the model, as a new stream must, keeping its memory for a later
  // block that asks for a model of the same size.
  void forget() { ready_ = false; }

  // The next byte, or -1 when the data does not fit the model.
  int decode_char(BitInput& in);

 private:
  struct State;
  struct Context;
  struct See {
    std::uint16_t summ;
    std::uint8_t shift;
    std::uint8_t count;
    unsigned mean();
    void update();
  };

  // The sub-allocator.
  std::uint32_t ref(const void* p) const {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - heap_.get());
  }
  Context* context(std::uint32_t r) const;
  State* stats(const Context* c) const;
  static State* one_state(Context* c);
  static std::uint32_t successor(const State* s);
  static void set_successor(State* s, std::uint32_t r);
  bool valid_context(std::uint32_t r) const;

  void insert_node(void* p, unsigned index);
  void* remove_node(unsigned index);
  void split_block(void* p, unsigned old_index, unsigned new_index);
  void glue_free_blocks();
  void* alloc_units_rare(unsigned index);
  void* alloc_units(unsigned units);
  void* alloc_context();
  void* expand_units(void* old, unsigned old_units);
  void* shrink_units(void* old, unsigned old_units, unsigned new_units);
  void free_units(void* p, unsigned units);

  // The model.
  void restart_model();
  void decode_bin_symbol();
  bool decode_symbol1();
  bool decode_symbol2();
  See* make_esc_freq2(int diff);
  void update1(State* p);
  void update2(State* p);
  void rescale();
  Context* create_successors(bool skip);
  void update_model();
  void clear_mask();

  // The range coder.
  void coder_init(BitInput& in);
  std::uint32_t current_count();
  std::uint32_t current_shift_count(unsigned shift);
  void coder_decode();
  void coder_normalize(BitInput& in);

  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint32_t size_ = 0;  // bytes of the model, 0 before the first
  bool ready_ = false;      // the model holds a stream's state a block may go on with
  std::uint8_t* text_ = nullptr;
  std::uint8_t* units_start_ = nullptr;
  std::uint8_t* lo_unit_ = nullptr;
  std::uint8_t* hi_unit_ = nullptr;
  std::uint8_t* heap_end_ = nullptr;
  unsigned glue_count_ = 0;
  std::uint32_t free_list_[38] = {};

  Context* min_context_ = nullptr;
  Context* max_context_ = nullptr;
  State* found_state_ = nullptr;
  int order_fall_ = 0;
  int init_esc_ = 0;
  int prev_success_ = 0;
  int max_order_ = 0;
  int hi_bits_flag_ = 0;
  int run_length_ = 0;
  int init_rl_ = 0;
  int num_masked_ = 0;
  std::uint8_t esc_count_ = 0;
  std::uint8_t char_mask_[256] = {};
  std::uint16_t bin_summ_[128][64] = {};
  See see_[25][16] = {};
  See dummy_see_ = {};

  std::uint32_t low_ = 0;
  std::uint32_t code_ = 0;
  std::uint32_t range_ = 0;
  std::uint32_t low_count_ = 0;
  std::uint32_t high_count_ = 0;
  std::uint32_t scale_ = 0;
};

}  // namespace rovere
