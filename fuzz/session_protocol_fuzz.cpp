// The supervisor protocol's reader, for each message type (the first byte
// picks it; the rest is the stream). It must never crash; every message it
// accepts must write back to a line it reads again as the same message.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "sessions/session_protocol.hpp"
#include "support/fs.hpp"

namespace {

template <class Message>
void read_all_messages(int fd) {
  launcher::LineReader reader(fd);
  for (;;) {
    auto message = launcher::supervisor::read_optional_message<Message>(reader);
    if (!message || !*message) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    launcher::fs::UniqueFd read_end(ends[0]), write_end(ends[1]);
    // Every accepted line is under 64 KiB, so its copy fits in the pipe.
    if (!launcher::supervisor::write_message(write_end.get(), **message)) std::abort();
    write_end.reset();
    launcher::LineReader again(read_end.get());
    auto reread = launcher::supervisor::read_message<Message>(again);
    if (!reread || !(*reread == **message)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  launcher::fs::UniqueFd stream(::memfd_create("protocol", MFD_CLOEXEC));
  if (!stream) std::abort();
  if (!launcher::fs::write_all(stream.get(),
                               std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)))
    std::abort();
  if (::lseek(stream.get(), 0, SEEK_SET) != 0) std::abort();
  switch (data[0] % 3) {
    case 0:
      read_all_messages<launcher::SupervisorLeaseRequest>(stream.get());
      break;
    case 1:
      read_all_messages<launcher::SupervisorRequest>(stream.get());
      break;
    default:
      read_all_messages<launcher::SupervisorEvent>(stream.get());
      break;
  }
  return 0;
}
