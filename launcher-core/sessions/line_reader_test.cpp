/*
 * Tests LineReader over a real pipe. Bytes that arrive in pieces are kept until a line feed
 * completes a line. When the buffer fills without a line feed, read_line gathers the rest of the
 * line.
 */
#include "sessions/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/fs.hpp"

namespace launcher {
namespace {

// A close-on-exec pipe whose ends are each held by a UniqueFd, so resetting write_end gives the
// reading side end of input.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
  }
  void write(const std::string& bytes) { EXPECT_TRUE(fs::write_all(write_end.get(), bytes)); }

  fs::UniqueFd read_end;
  fs::UniqueFd write_end;
};

TEST(LineReader, PiecewiseReadsKeepEveryByteUntilALineIsWhole) {
  Pipe pipe;
  LineReader reader(pipe.read_end.get(), 16);
  pipe.write("{\"Fin");
  auto read = reader.read_available();
  ASSERT_TRUE(read);
  // "{\"Fin" is five bytes, and read_available reports how many bytes it took in.
  EXPECT_EQ(*read, 5u);
  EXPECT_FALSE(reader.has_line());
  pipe.write("ished\"}\nS");
  ASSERT_TRUE(reader.read_available());
  EXPECT_TRUE(reader.has_line());
  auto line = reader.read_line(100);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "{\"Finished\"}\n");
  EXPECT_FALSE(reader.has_line());
  auto byte = reader.read_byte();
  ASSERT_TRUE(byte && *byte);
  EXPECT_EQ(**byte, 'S');

  // Closing the writing end makes the next read_available report 0 bytes instead of blocking.
  pipe.write_end.reset();
  read = reader.read_available();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 0u);
}

TEST(LineReader, AFullBufferWithoutALineFeedLeavesTheRestToReadLine) {
  Pipe pipe;
  // Capacity 8 against the 11-byte "0123456789\n": read_available fills the buffer with "01234567"
  // and finds no line feed, so has_line stays false. Further read_available calls take nothing,
  // and read_line(100) reads on to the line feed.
  LineReader reader(pipe.read_end.get(), 8);
  pipe.write("0123456789\n");
  ASSERT_TRUE(reader.read_available());
  EXPECT_TRUE(reader.is_full());
  EXPECT_FALSE(reader.has_line());
  auto none = reader.read_available();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto line = reader.read_line(100);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "0123456789\n");
}

}  // namespace
}  // namespace launcher
