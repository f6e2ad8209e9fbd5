/*
 * Tests the supervisor protocol over real pipes: framing limits and broken lines, end of input, a
 * stop byte left behind a request, deadlines, write failures, the exact JSON forms of events,
 * lease decoding and the checks of a launch request against its lease. Most cases are tables run
 * in a loop. Each is fed through a Feed, so the reader gets bytes from another thread as a real
 * stream would deliver them. Failures are compared with protocol_error itself, so every malformed
 * case must collapse to that one error and not to a decoder's own.
 */
#include "sessions/session_protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "support/fs.hpp"

namespace launcher {
namespace {

// A pipe whose writing side a thread fills with `bytes` and then closes
// (unless told to keep it open), so the reader sees a real stream: the
// bytes arrive in pieces and lines longer than the pipe's buffer work. A
// reader that gave up early leaves the writer to fail on the closed pipe.
class Feed {
 public:
  explicit Feed(std::string bytes, bool close_after = true) {
    // A writer still blocked when the reader closes gets EPIPE, and SIGPIPE does not kill the
    // process.
    fs::ignore_sigpipe();
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_.reset(ends[0]);
    write_.reset(ends[1]);
    // Writing from a separate thread is what lets lines larger than the pipe buffer through. A
    // write on the same thread would block until a reader drained the pipe, and no reader exists
    // before the constructor returns.
    writer_ = std::thread([this, bytes = std::move(bytes), close_after] {
      (void)fs::write_all(write_.get(), bytes);
      // Closing the write end gives the reader end of input; with close_after false the pipe stays
      // silent, which the deadline test uses.
      if (close_after) write_.reset();
    });
  }
  ~Feed() {
    // Closes the read end before joining, so a writer blocked on a full pipe fails out and join
    // returns instead of hanging.
    read_.reset();
    writer_.join();
  }

  int fd() const { return read_.get(); }

 private:
  fs::UniqueFd read_;
  fs::UniqueFd write_;
  std::thread writer_;
};

SupervisorLeaseRequest lease(std::string profile_id = "snes") {
  // No game id, so this is a configuration lease; only the profile varies between callers.
  return SupervisorLeaseRequest{"/dados/library.sqlite", std::nullopt, std::move(profile_id)};
}

std::string line_of(const SupervisorLeaseRequest& message) {
  return *json::write(supervisor::message_to_json(message)) + "\n";
}

// A lease line of exactly `size` bytes, line feed included.
std::string lease_line_of_size(std::size_t size) {
  // The frame is the line's size with an empty profile. Each 'p' adds exactly one byte to the
  // JSON, so padding with size minus frame of them gives exactly size bytes. With a frame of 60,
  // size 65,536 would add 65,476 p's.
  const std::size_t frame = line_of(lease("")).size();
  return line_of(lease(std::string(size - frame, 'p')));
}

TEST(ProtocolFraming, TakesLinesUpToTheLimitAndRefusesBrokenOnes) {
  const std::string good = line_of(lease());
  struct Case {
    std::string stream;
    bool ok;
  };
  // The 65,536-byte line sits at the limit and the 65,537-byte one is just over it. A carriage
  // return before the line feed is white space the strict parser accepts. A lone line feed, two
  // values on one line, a stream ending without a line feed, and an array that is not a lease
  // object are all refused.
  for (const auto& [stream, ok] : std::initializer_list<Case>{
           {lease_line_of_size(65'536), true},
           {lease_line_of_size(65'537), false},
           {good.substr(0, good.size() - 1) + "\r\n", true},
           {"\n", false},
           {good.substr(0, good.size() - 1) + " " + good, false},
           {good.substr(0, good.size() - 1), false},
           {"[1,2]\n", false},
       }) {
    SCOPED_TRACE(stream.substr(0, 80));
    Feed feed(stream);
    LineReader reader(feed.fd());
    auto message = supervisor::read_optional_message<SupervisorLeaseRequest>(reader);
    if (ok) {
      ASSERT_TRUE(message) << message.error();
      // The outer check is the Result and the inner one the optional: a message was read, not end
      // of input.
      ASSERT_TRUE(*message);
      EXPECT_EQ((*message)->database, "/dados/library.sqlite");
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error(), supervisor::protocol_error());
    }
  }
}

TEST(ProtocolFraming, EndOfInputAtABoundaryIsNoMessageUnlessOneIsRequired) {
  Feed feed(line_of(lease()));
  LineReader reader(feed.fd());
  auto first = supervisor::read_optional_message<SupervisorLeaseRequest>(reader);
  ASSERT_TRUE(first && *first);
  // The second read hits end of input exactly at a line boundary, so it succeeds with no message.
  auto second = supervisor::read_optional_message<SupervisorLeaseRequest>(reader);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  Feed empty("");
  LineReader empty_reader(empty.fd());
  // read_message on an empty stream turns the missing message into the protocol error.
  auto required = supervisor::read_message<SupervisorEvent>(empty_reader);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), supervisor::protocol_error());
}

TEST(ProtocolFraming, StopByteBehindARequestWaitsInTheSameReader) {
  SupervisorRequest request;
  request.command.profile_id = "snes";
  request.command.program = "/emu/retroarch";
  request.command.working_directory = "/emu";
  request.session.id = "6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f";
  request.session.purpose = "configuration";
  request.session.profile_id = "snes";
  request.session.started_at = "2024-05-01T12:30:00+00:00";
  request.session.status = "running";
  request.database = "/dados/library.sqlite";
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  fs::UniqueFd read_end(ends[0]), write_end(ends[1]);
  // Both writes land in the pipe and the write end is closed before anything is read, so the stop
  // byte sits right behind the request's line feed.
  ASSERT_TRUE(supervisor::write_message(write_end.get(), request));
  ASSERT_TRUE(supervisor::write_stop_request(write_end.get()));
  write_end.reset();

  LineReader reader(read_end.get());
  auto received = supervisor::read_message<SupervisorRequest>(reader);
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(*received, request);
  // The reader that decoded the request may already hold the stop byte in its buffer. Reading it
  // from that same reader, not from the raw descriptor, is what makes it count.
  auto stop = reader.read_byte();
  ASSERT_TRUE(stop && *stop);
  EXPECT_EQ(**stop, kStopByte);
  // After the stop byte, the closed pipe gives end of input: success with no byte.
  auto end = reader.read_byte();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(ProtocolFraming, ALineThatIsLateIsABrokenConversationButOneAlreadyThereWins) {
  Feed silent("", /*close_after=*/false);
  LineReader reader(silent.fd());
  // The silent feed never writes or closes, so the 20 ms deadline passes and the read fails as the
  // protocol error.
  auto late =
      supervisor::read_message<SupervisorEvent>(reader, rt::deadline_after(std::chrono::milliseconds(20)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), supervisor::protocol_error());

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  fs::UniqueFd read_end(ends[0]), write_end(ends[1]);
  ASSERT_TRUE(supervisor::write_message(write_end.get(), SupervisorEvent(SupervisorReady{})));
  LineReader ready_reader(read_end.get());
  // The deadline is already a second past, yet the Ready line is already in the pipe, and the test
  // expects it to be read, not refused.
  auto ready =
      supervisor::read_message<SupervisorEvent>(ready_reader, rt::Clock::now() - std::chrono::seconds(1));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(std::holds_alternative<SupervisorReady>(*ready));
}

TEST(ProtocolFraming, AWriteToAClosedPipeIsAFileSystemError) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  fs::UniqueFd read_end(ends[0]), write_end(ends[1]);
  // Closing the read end first makes the next write fail.
  read_end.reset();
  fs::ignore_sigpipe();
  auto written = supervisor::write_message(write_end.get(), lease());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "FILESYSTEM_ERROR");
  // A path that is not UTF-8 never reaches the pipe.
  auto unwritable =
      supervisor::write_message(write_end.get(), SupervisorLeaseRequest{"/dados/\xff", std::nullopt, "snes"});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().code, "INVALID_DATA");
}

TEST(SupervisorEvents, WrittenFormsAreTheTaggedOnes) {
  struct Case {
    SupervisorEvent event;
    std::string_view text;
  };
  for (const auto& [event, text] : std::initializer_list<Case>{
           {SupervisorReady{}, R"("Ready")"},
           {SupervisorSpawned{4242}, R"({"Spawned":{"pid":4242}})"},
           {SupervisorFailed{LauncherError::make("EMULATOR_RUNNING", "Já aberto.")},
            R"({"Error":{"error":{"code":"EMULATOR_RUNNING","message":"Já aberto."}}})"},
       }) {
    // Compares the exact compact text, so key order, spacing and the bare-string form of Ready are
    // all fixed by these cases.
    EXPECT_EQ(*json::write(supervisor::message_to_json(event)), text);
  }
}

TEST(SupervisorEvents, DecodesTheReadyFormsAndExactIntegers) {
  const std::string session =
      R"({"id":"i","purpose":"game","profileId":"p","startedAt":"t","status":"exited","exitCode":0})";
  struct Case {
    std::string text;
    std::optional<std::size_t> variant;
  };
  // Variant is the expected index in SupervisorEvent (0 Ready, 1 Spawned, 2 Finished, 3 Error), or
  // none for a refusal. Extra keys inside a body are skipped, lowercase names are refused, and an
  // Error needs both its code and its message.
  for (const auto& [text, variant] : std::initializer_list<Case>{
           {R"("Ready")", 0},
           {R"({"Ready":null})", 0},
           {R"("Spawned")", std::nullopt},
           {R"("ready")", std::nullopt},
           {R"({"Ready":{}})", std::nullopt},
           {R"({"Ready":null,"Spawned":{"pid":1}})", std::nullopt},
           {R"({"spawned":{"pid":1}})", std::nullopt},
           {R"({"Spawned":{"pid":4294967295}})", 1},
           {R"({"Spawned":{"pid":4242,"extra":[1,2]}})", 1},
           {R"({"Spawned":{"pid":-1}})", std::nullopt},
           {R"({"Spawned":{"pid":4294967296}})", std::nullopt},
           {R"({"Spawned":{"pid":12.0}})", std::nullopt},
           {R"({"Spawned":{}})", std::nullopt},
           {R"({"Finished":{"session":)" + session + "}}", 2},
           {R"({"Finished":{}})", std::nullopt},
           {R"({"Error":{"error":{"message":"m","code":"C","x":1}}})", 3},
           {R"({"Error":{"error":{"code":"C"}}})", std::nullopt},
           {R"({})", std::nullopt},
       }) {
    SCOPED_TRACE(text);
    Feed feed(text + "\n");
    LineReader reader(feed.fd());
    auto event = supervisor::read_message<SupervisorEvent>(reader);
    ASSERT_EQ(event.has_value(), variant.has_value());
    if (variant) {
      EXPECT_EQ(event->index(), *variant);
    } else {
      EXPECT_EQ(event.error(), supervisor::protocol_error());
    }
  }
}

TEST(SupervisorLease, GameIdMayBeMissingOrNull) {
  // The first lease omits game_id, and the second sets it to null and adds an unknown key; both
  // decode to the same configuration lease.
  for (std::string_view text : {R"({"profile_id":"wii","database":"/d"})",
                                R"({"database":"/d","game_id":null,"profile_id":"wii","more":true})"}) {
    Feed feed(std::string(text) + "\n");
    LineReader reader(feed.fd());
    auto read = supervisor::read_message<SupervisorLeaseRequest>(reader);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, (SupervisorLeaseRequest{"/d", std::nullopt, "wii"}));
  }
  // Without a database, the lease is refused.
  Feed missing(R"({"game_id":null,"profile_id":"wii"})"
               "\n");
  LineReader reader(missing.fd());
  EXPECT_FALSE(supervisor::read_message<SupervisorLeaseRequest>(reader));
}

TEST(SupervisorStop, OnlyTheByteSIsAStopRequest) {
  struct Case {
    std::string stream;
    bool stop;
  };
  // Only the first byte is read, so "SS" is a stop; a lowercase s, a line feed and end of input
  // are not.
  for (const auto& [stream, stop] : std::initializer_list<Case>{
           {"S", true},
           {"SS", true},
           {"s", false},
           {"\n", false},
           {"", false},
       }) {
    SCOPED_TRACE(stream);
    Feed feed(stream);
    LineReader reader(feed.fd());
    EXPECT_EQ(supervisor::read_stop_request(reader), stop);
  }
}

TEST(SupervisorRequests, MustAgreeWithTheLease) {
  const std::string game = "00000000-0000-4000-8000-000000000007";
  SupervisorRequest request;
  request.command.profile_id = "wii";
  request.session.id = "6f1c2a8e-4b7d-4e2a-9c1f-0a1b2c3d4e5f";
  request.session.game_id = game;
  request.session.purpose = "game";
  request.session.profile_id = "wii";
  request.database = "/dados/library.sqlite";
  const SupervisorLeaseRequest game_lease{"/dados/library.sqlite", game, "wii"};
  const SupervisorLeaseRequest configuration_lease{"/dados/library.sqlite", std::nullopt, "wii"};
  SupervisorRequest configuration = request;
  configuration.session.game_id.reset();
  configuration.session.purpose = "configuration";

  // Copies the game request and applies one change, so each refused case differs from the accepted
  // one in a single field.
  auto changed = [&](auto change) {
    SupervisorRequest copy = request;
    change(copy);
    return copy;
  };
  struct Case {
    std::string name;
    SupervisorLeaseRequest lease;
    SupervisorRequest request;
    bool ok;
  };
  // Each refused case breaks one rule of check_request_against_lease: the purpose against the
  // lease's game_id, the game id, the database, either profile, or a session id that is not a
  // UUID.
  for (const auto& [name, lease, candidate, ok] : std::initializer_list<Case>{
           {"game", game_lease, request, true},
           {"configuration", configuration_lease, configuration, true},
           {"game after a configuration lease", configuration_lease, request, false},
           {"configuration after a game lease", game_lease, configuration, false},
           {"another game", game_lease,
            changed([](auto& r) { r.session.game_id = "00000000-0000-4000-8000-000000000008"; }), false},
           {"another database", game_lease, changed([](auto& r) { r.database = "/outros/library.sqlite"; }),
            false},
           {"another profile in the command", game_lease,
            changed([](auto& r) { r.command.profile_id = "gamecube"; }), false},
           {"another profile in the session", game_lease,
            changed([](auto& r) { r.session.profile_id = "gamecube"; }), false},
           {"an id that names no folder", game_lease, changed([](auto& r) { r.session.id = "../../etc"; }),
            false},
       }) {
    SCOPED_TRACE(name);
    auto checked = supervisor::check_request_against_lease(lease, candidate);
    EXPECT_EQ(checked.has_value(), ok);
    // Only a refusal is compared with protocol_error; the check above already reports a wrong
    // success.
    if (!ok && !checked) {
      EXPECT_EQ(checked.error(), supervisor::protocol_error());
    }
  }
}

}  // namespace
}  // namespace launcher
