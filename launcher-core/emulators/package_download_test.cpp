/*
 * Tests package downloading through EmulatorManager::install_emulator_package against a local
 * HTTPS PackageHost that each test can script. They also test the pure helpers resume_validator
 * and check_resumed_range. The fixture trusts the host's certificate, points the reviewed list at
 * it, and records retry delays instead of sleeping. script() feeds one step to each incoming
 * request. After every case the fixture checks the request count, that no .part file is left, that
 * the version folder exists only on success, and that the download lock can be taken again.
 * Separate tests cover cancellation, scripted free space, the leftover sweep, reuse of an
 * installed copy, and a package above the executable ceiling.
 */
#include "emulators/package_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "emulators/emulator_binary.hpp"
#include "emulators/emulator_manager.hpp"
#include "emulators/emulator_packages.hpp"
#include "emulators/package_install.hpp"
#include "support/digest.hpp"
#include "support/json.hpp"
#include "testing/archive_builders.hpp"
#include "testing/http_server.hpp"
#include "testing/package_host.hpp"
#include "testing/result_code.hpp"
#include "testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::nanoseconds;
using testing::code_of;
using testing::Exchange;
using testing::FixturePackage;
using testing::PackageHost;

// Wraps the fields in a 200 status line and the closing blank line, so Headers::parse sees a whole
// header block; each field in `fields` must already end in CRLF.
http::Headers headers_of(const std::string& fields) {
  return http::Headers::parse("HTTP/1.1 200 OK\r\n" + fields + "\r\n");
}

// A strong tag comes back with its quotes. A weak, unquoted or malformed tag yields nothing, even
// beside a valid date. Only a tag with a byte above ASCII lets Last-Modified through, and the
// obsolete date form is returned exactly as sent.
TEST(ResumeValidator, StrongTagsOnly) {
  struct Case {
    std::string name, fields;
    std::optional<std::string> validator;
  };
  // Ends in CRLF so it can be appended after an ETag field in the same block.
  const std::string date = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  for (const Case& c : std::vector<Case>{
           {"strong tag", "ETag: \"abc\"\r\n", "\"abc\""},
           {"empty quotes", "ETag: \"\"\r\n", "\"\""},
           {"weak tag, valid date", "ETag: W/\"abc\"\r\n" + date, std::nullopt},
           {"unquoted tag, valid date", "ETag: abc\r\n" + date, std::nullopt},
           {"a quote inside", "ETag: \"a\"b\"\r\n", std::nullopt},
           {"a blank inside", "ETag: \"a b\"\r\n", std::nullopt},
           {"one quote", "ETag: \"\r\n", std::nullopt},
           {"tag with a byte above ASCII, valid date", "ETag: \"\xC3\xA9\"\r\n" + date,
            "Sun, 06 Nov 1994 08:49:37 GMT"},
           {"date only", date, "Sun, 06 Nov 1994 08:49:37 GMT"},
           {"obsolete date form", "Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n",
            "Sunday, 06-Nov-94 08:49:37 GMT"},
           {"not a date", "Last-Modified: yesterday\r\n", std::nullopt},
           {"nothing", "", std::nullopt},
       }) {
    // All cases share one test body, so the case name is attached to any failing expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resume_validator(headers_of(c.fields)), c.validator);
  }
}

// Every case uses offset 1000 and expected size 2000, so only the range 1000-1999/2000 passes,
// with "+" signs allowed and any Content-Length equal to 1000. A total of 2001 names another file
// and gives PACKAGE_CHECKSUM. A wrong start or end, an unknown total, the unsatisfied form,
// another unit, a total of 2^64, inner blanks or no header all give PACKAGE_RESPONSE.
TEST(CheckResumedRange, ContinuesToTheLastByte) {
  struct Case {
    std::string fields;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {"Content-Range: bytes 1000-1999/2000\r\n", "ok"},
           {"Content-Range: bytes +1000-+1999/+2000\r\nContent-Length: 1000\r\n", "ok"},
           {"Content-Range: bytes 1000-1999/2001\r\n", "PACKAGE_CHECKSUM"},
           {"Content-Range: bytes 999-1999/2000\r\n", "PACKAGE_RESPONSE"},
           {"Content-Range: bytes 1000-1998/2000\r\n", "PACKAGE_RESPONSE"},
           {"Content-Range: bytes 1000-1999/2000\r\nContent-Length: 999\r\n", "PACKAGE_RESPONSE"},
           {"Content-Range: bytes 1000-1999/*\r\n", "PACKAGE_RESPONSE"},
           {"Content-Range: bytes */2000\r\n", "PACKAGE_RESPONSE"},
           {"Content-Range: items 1000-1999/2000\r\n", "PACKAGE_RESPONSE"},
           {"Content-Range: bytes 1000-1999/18446744073709551616\r\n", "PACKAGE_RESPONSE"},
           {"Content-Range: bytes 1000 - 1999/2000\r\n", "PACKAGE_RESPONSE"},
           {"", "PACKAGE_RESPONSE"},
       }) {
    SCOPED_TRACE(c.fields);
    // code_of yields "ok" for a success and the error code otherwise.
    EXPECT_EQ(code_of(check_resumed_range(headers_of(c.fields), 1000, 2000)), c.code);
  }
}

// One script step per request, in order; requests past the last step get
// the host's own answer.
using Step = std::function<void(Exchange&, const FixturePackage&)>;

// Each test gets a fresh temporary data root and a host serving the single fixture package.
class PackageDownload : public ::testing::Test {
 protected:
  // host_ reads package_ here, so package_ must stay declared before host_. The recording sleeper
  // returns at once, so retried cases run without delay and their waits can be compared exactly.
  PackageDownload() : host_({package_}) {
    list_ = host_.reviewed_list();
    options_.reviewed_packages = list_;
    options_.package_fetch.client.extra_ca_pem = host_.ca_pem();
    options_.package_fetch.sleep = [this](nanoseconds delay, ControlReceiver&) -> Result<void> {
      // The sleeper runs on the downloading thread, which in the cancellation test is not the test
      // thread; waits() reads the vector under the same mutex.
      std::lock_guard lock(mutex_);
      waits_.push_back(delay);
      return {};
    };
  }

  // options_ is read when the manager is created, so any change to it must come before this call.
  // .value() stops the test if creation fails.
  EmulatorManager manager() {
    stdfs::create_directories(root_);
    return EmulatorManager::create(dir_ / "library.sqlite", root_, HostTarget::windows_x64, options_).value();
  }

  // The steps and the counter sit behind shared pointers, so every copy of the handler the host
  // keeps advances one shared position.
  void script(std::vector<Step> steps) {
    auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
    auto next = std::make_shared<std::size_t>(0);
    host_.set_script([this, shared, next](Exchange& exchange) {
      // The counter keeps advancing past the last step; those requests return false and the host
      // answers with the package itself.
      const std::size_t index = (*next)++;
      if (index >= shared->size()) return false;
      (*shared)[index](exchange, package_);
      // A step that leaves the request unanswered becomes a dropped connection, which is how the
      // five_cuts steps fail.
      if (!exchange.answered()) exchange.cut();
      return true;
    });
  }

  std::vector<nanoseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  stdfs::path downloads() const { return root_ / "emulators/downloads"; }
  // Where a successful install ends up: packages/<id>/<sha256>, the name import_package renames
  // its staging folder to.
  stdfs::path version_folder() const { return root_ / "emulators/packages" / package_.id / package_.sha256; }

  // A missing downloads folder counts as no partial files.
  std::vector<std::string> partial_files() const {
    std::vector<std::string> names;
    if (!stdfs::exists(downloads())) return names;
    for (const auto& entry : stdfs::directory_iterator(downloads()))
      if (entry.path().extension() == ".part") names.push_back(entry.path().filename());
    return names;
  }

  // Declared before host_ and dir_ before root_, because members are initialised in declaration
  // order and each later one reads the earlier.
  FixturePackage package_ = testing::make_fixture_package("emu-test", "melonDS", "1.1", "served");
  PackageHost host_;
  std::string list_;
  EmulatorOptions options_;
  launcher::testing::TempDir dir_;
  stdfs::path root_ = dir_ / "data";
  std::mutex mutex_;
  std::vector<nanoseconds> waits_;
};

// Steps used by the table.
Step cut_after(std::size_t bytes, std::vector<testing::Field> fields) {
  // Announces the full archive length, sends only the first `bytes`, then drops the connection, so
  // the client sees a network failure after some progress.
  return [bytes, fields](Exchange& exchange, const FixturePackage& package) {
    exchange.begin(200, fields, package.archive.size());
    exchange.write(std::string_view(package.archive).substr(0, bytes));
    exchange.cut();
  };
}

// A status with no body, used for the retry and HTTP error cases.
Step status(int code, std::vector<testing::Field> fields = {}) {
  return [code, fields](Exchange& exchange, const FixturePackage&) { exchange.respond(code, fields); };
}

// The Content-Range text and the body offset are set separately, so a case can send a range that
// disagrees with the bytes.
Step partial_content(std::string content_range, std::size_t from) {
  return [content_range, from](Exchange& exchange, const FixturePackage& package) {
    exchange.respond(206, {{"Content-Range", content_range}}, std::string_view(package.archive).substr(from));
  };
}

// The location is built when the request arrives, from the host's URL for the package.
Step redirect_to(std::function<std::string()> location) {
  return [location](Exchange& exchange, const FixturePackage&) {
    exchange.respond(302, {{"Location", location()}});
  };
}

TEST_F(PackageDownload, EdgeCases) {
  // Used to build Content-Range values that end at the archive's last byte (size - 1).
  const std::string size = std::to_string(package_.archive.size());
  const std::string last = std::to_string(package_.archive.size() - 1);
  const std::string etag = host_.etag_of(package_.id);
  const std::string network_text = package_network_error().message;
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  // Each hop gets its own query string, so every redirect leads to a new URL. Once the redirect
  // steps run out, the host serves the package normally.
  const auto hop = [this](int n) {
    return [this, n] { return host_.url_of(package_.id) + "?hop=" + std::to_string(n); };
  };

  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string code;
    std::size_t requests;
    std::string message = {};
    std::function<void()> check = {};
  };
  // These steps answer nothing, so script() cuts each connection; five attempts with four recorded
  // waits show the retry limit.
  std::vector<Step> five_cuts(5, [](Exchange& exchange, const FixturePackage&) { exchange.cut(); });
  std::vector<Step> growing;
  // Cuts after 150, 300, … 900 bytes. Every attempt gets further than the one before, so six
  // failures in a row still end in success on the seventh request, when the host answers in full.
  for (std::size_t k = 1; k <= 6; ++k) growing.push_back(cut_after(k * 150, {}));
  std::vector<Step> five_hops, six_hops;
  // Five redirects plus the final answer make six requests and succeed. A sixth redirect is
  // refused after six requests, and it is not retried.
  for (int n = 1; n <= 5; ++n) five_hops.push_back(redirect_to(hop(n)));
  for (int n = 1; n <= 6; ++n) six_hops.push_back(redirect_to(hop(n)));

  // Requests are counted from the running case's first.
  std::size_t first = 0;
  // Indexes are relative to the running case; .at throws if the request was never made.
  const auto request = [&](std::size_t n) { return host_.server().requests().at(first + n); };
  // The request counts pin the retry rules. A 503 with Retry-After is retried once after exactly
  // 20 seconds. The 4xx and 5xx statuses listed, a 204, a digest or length mismatch, and a
  // redirect to plain HTTP each stop after one request.
  for (Case& c : std::vector<Case>{
           {"resumed after a drop, strong ETag",
            {cut_after(1000, {{"ETag", etag}})},
            "ok",
            2,
            {},
            [&] {
              // The first request asks for no range and for identity encoding, so the bytes
              // written are the raw archive the digest covers.
              EXPECT_EQ(request(0).header("Range"), std::nullopt);
              EXPECT_EQ(request(0).header("Accept-Encoding"), "identity");
              // After 1000 bytes arrived, the second request resumes at 1000 and uses the strong
              // ETag as its validator.
              EXPECT_EQ(request(1).header("Range"), "bytes=1000-");
              EXPECT_EQ(request(1).header("If-Range"), etag);
            }},
           {"weak ETag and a valid date: restarted without a range",
            {cut_after(1000, {{"ETag", "W/" + etag}, {"Last-Modified", date}})},
            "ok",
            2,
            {},
            [&] { EXPECT_EQ(request(1).header("Range"), std::nullopt); }},
           {"200 to a resumed request starts over",
            {cut_after(1000, {{"ETag", "\"old\""}})},
            "ok",
            2,
            {},
            [&] { EXPECT_EQ(request(1).header("If-Range"), "\"old\""); }},
           {"206 with another total",
            {cut_after(1000, {{"ETag", etag}}),
             partial_content("bytes 1000-" + last + "/" + std::to_string(package_.archive.size() + 1), 1000)},
            "PACKAGE_CHECKSUM",
            2},
           {"206 from another offset",
            {cut_after(1000, {{"ETag", etag}}), partial_content("bytes 999-" + last + "/" + size, 999)},
            "PACKAGE_RESPONSE",
            2},
           {"206 ending before the last byte",
            {cut_after(1000, {{"ETag", etag}}),
             partial_content("bytes 1000-" + std::to_string(package_.archive.size() - 2) + "/" + size, 1000)},
            "PACKAGE_RESPONSE",
            2},
           {"206 without a range asked",
            {partial_content("bytes 0-" + last + "/" + size, 0)},
            "PACKAGE_RESPONSE",
            1},
           {"Content-Length one byte short",
            {[](Exchange&exchange, const FixturePackage&package) {
              // Content-Length matches this body, so the transfer completes cleanly; only the
              // reviewed size catches the missing byte, and no retry follows.
              exchange.respond(200, {}, std::string_view(package.archive).substr(1));
            }},
            "PACKAGE_CHECKSUM",
            1},
           {"an overflowing chunk",
            {[](Exchange&exchange, const FixturePackage&package) {
              // No length is announced, so the extra byte can only be caught as the body arrives.
              exchange.begin(200, {}, std::nullopt);
              exchange.write(package.archive + "x");
            }},
            "PACKAGE_CHECKSUM",
            1},
           {"503 with Retry-After 20",
            {status(503, {{"Retry-After", "20"}})},
            "ok",
            2,
            {},
            [&] { EXPECT_EQ(waits(), std::vector<nanoseconds>{std::chrono::seconds(20)}); }},
           {"404",
            {status(404)},
            "PACKAGE_HTTP",
            1,
            "A origem do pacote oficial respondeu com HTTP 404. Tente novamente mais tarde."},
           {"416",
            {status(416)},
            "PACKAGE_HTTP",
            1,
            "A origem do pacote oficial respondeu com HTTP 416. Tente novamente mais tarde."},
           {"501",
            {status(501)},
            "PACKAGE_HTTP",
            1,
            "A origem do pacote oficial respondeu com HTTP 501. Tente novamente mais tarde."},
           {"505",
            {status(505)},
            "PACKAGE_HTTP",
            1,
            "A origem do pacote oficial respondeu com HTTP 505. Tente novamente mais tarde."},
           {"204",
            {status(204)},
            "PACKAGE_RESPONSE",
            1,
            "A origem do pacote oficial enviou uma resposta inconsistente. Tente novamente."},
           {"five connection failures", five_cuts, "PACKAGE_NETWORK", 5,
            network_text + " Foram feitas 5 tentativas automáticas sem sucesso.",
            [&] { EXPECT_EQ(waits().size(), 4u); }},
           {"failures separated by progress go on", growing, "ok", 7},
           {"the same bytes changed",
            {[](Exchange&exchange, const FixturePackage&package) {
              // Same length, with one bit flipped in the middle, so only the SHA-256 comparison
              // can reject it.
              std::string bytes = package.archive;
              bytes[bytes.size() / 2] ^= 1;
              exchange.respond(200, {}, bytes);
            }},
            "PACKAGE_CHECKSUM",
            1},
           {"a redirect to http",
            {redirect_to(
                [this] { return "http://127.0.0.1:" + std::to_string(host_.server().port()) + "/x"; })},
            "PACKAGE_NETWORK",
            1,
            network_text},
           {"five redirects", five_hops, "ok", 6},
           {"a sixth redirect", six_hops, "PACKAGE_NETWORK", 6, network_text},
       }) {
    // A fresh data root makes every case download again. release() frees any connection a previous
    // case left stalled.
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_);
    host_.server().release();
    const std::size_t before = host_.server().request_count();
    // request(n) counts from here.
    first = before;
    {
      std::lock_guard lock(mutex_);
      waits_.clear();
    }
    // The script is set before the manager exists, so no request can reach the previous case's
    // steps.
    script(c.steps);
    const EmulatorManager emulators = manager();
    const auto control = rt::watch<DownloadControl>(DownloadControl::run);
    const auto result = emulators.install_emulator_package(package_.id, control.receiver);
    // On failure, the message is printed beside the mismatching code.
    EXPECT_EQ(code_of(result), c.code) << (result ? "" : result.error().message);
    if (!c.message.empty() && !result) {
      EXPECT_EQ(result.error().message, c.message);
    }
    // Exact count: an extra or missing retry fails the case.
    EXPECT_EQ(host_.server().request_count() - before, c.requests);
    // No partial file survives any outcome, success or failure.
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
    // The version folder exists exactly when the install succeeded.
    EXPECT_EQ(stdfs::exists(version_folder()), c.code == "ok");
    if (result) {
      // The returned executable is the canonical path of the entrypoint inside the installed
      // content folder.
      EXPECT_EQ(result->executable, stdfs::canonical(version_folder() / "content" / package_.entrypoint));
    }
    // The lock was given back.
    EXPECT_TRUE(reserve_downloads(root_));
    // Checks index requests by position, so they run only when the expected number of requests was
    // made; otherwise .at would throw over a failure already reported.
    if (c.check && host_.server().request_count() - before == c.requests) c.check();
  }
}

// A package above the executables' 512 MiB ceiling: downloaded whole, its
// digest passes, and it ends installed instead of being refused after the
// download. The host streams it from a sparse file.
TEST_F(PackageDownload, APackageOverTheExecutableCeilingEndsInstalled) {
  // The host streams this package from a file on disk, not from memory.
  const FixturePackage large = testing::make_fixture_package("large-test", "melonDS", "1.1", "large");
  const stdfs::path release = dir_ / "large.zip";
  fixtures::write_sparse_zip(release, large.archive, kBinaryHashLimit + 4096);
  const std::uint64_t size = stdfs::file_size(release);
  // Guards the premise: the release must really be larger than kBinaryHashLimit.
  ASSERT_GT(size, kBinaryHashLimit);
  // The reviewed entry is rewritten with the real size and digest of the written file, and the
  // list then holds only this entry.
  json::Value entry = json::parse_strict(large.list_entry(host_.url_of(large.id))).value();
  entry["sizeBytes"] = size;
  entry["sha256"] = fixtures::file_sha256_hex(release);
  list_ = "[" + json::write(entry).value() + "]";
  options_.reviewed_packages = list_;
  host_.set_script([&](Exchange& exchange) {
    // Any other path is left to the host's own answer.
    if (exchange.request().path() != "/packages/" + large.id) return false;
    std::ifstream in(release, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    // begin returning false means the client is gone; the exchange still counts as handled.
    if (!exchange.begin(200, {{"ETag", "\"large\""}}, size)) return true;
    // Reads 1 MiB at a time; the gcount check also sends the last, shorter read. The loop stops as
    // soon as a write fails.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
      if (!exchange.write(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount())))) break;
    return true;
  });

  const auto control = rt::watch<DownloadControl>(DownloadControl::run);
  const auto installed = manager().install_emulator_package(large.id, control.receiver);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(fixtures::read_file(installed->executable), large.executable);
  // A single request shows the large body was neither retried nor refused.
  EXPECT_EQ(host_.requests_for(large.id), 1u);
  EXPECT_EQ(partial_files(), std::vector<std::string>{});
}

TEST_F(PackageDownload, CancelBeforeStartAndDuringTheBody) {
  const EmulatorManager emulators = manager();
  // The control starts out canceled, so the call must return before any folder or request exists.
  auto control = rt::watch<DownloadControl>(DownloadControl::cancel);
  const auto early = emulators.install_emulator_package(package_.id, control.receiver);
  ASSERT_EQ(code_of(early), "DOWNLOAD_CANCELED");
  EXPECT_EQ(early.error().message, "Instalação cancelada.");
  EXPECT_FALSE(stdfs::exists(root_ / "emulators/packages" / package_.id));
  EXPECT_FALSE(stdfs::exists(downloads()));
  EXPECT_EQ(host_.server().request_count(), 0u);

  // Sends 500 bytes of the announced length and then holds the connection open.
  script({[](Exchange& exchange, const FixturePackage& package) {
    exchange.begin(200, {}, package.archive.size());
    exchange.write(std::string_view(package.archive).substr(0, 500));
    exchange.stall();
  }});
  control.sender.send(DownloadControl::run);
  // Runs on another thread, since the download blocks on the stalled body until it is canceled.
  auto running = std::async(
      std::launch::async, [&] { return emulators.install_emulator_package(package_.id, control.receiver); });
  // Waits until the body is really stalled, so the cancel lands mid-download and not before the
  // request.
  ASSERT_TRUE(host_.server().wait_for_stalled(1));
  control.sender.send(DownloadControl::cancel);
  const auto cancelled = running.get();
  // The call has already returned while the server was still stalled, so cancellation did not wait
  // for the socket. The message differs from the one for a cancel before start.
  host_.server().release();
  ASSERT_EQ(code_of(cancelled), "DOWNLOAD_CANCELED");
  EXPECT_EQ(cancelled.error().message, "Download cancelado.");
  EXPECT_EQ(partial_files(), std::vector<std::string>{});
  EXPECT_TRUE(reserve_downloads(root_));
  EXPECT_EQ(host_.server().request_count(), 1u);
}

// Free space as a script: the answers in order, the last one repeated.
class ScriptedDiskSpace final : public DiskSpace {
 public:
  explicit ScriptedDiskSpace(std::vector<std::uint64_t> answers) : answers_(std::move(answers)) {}
  IoResult<std::uint64_t> available(const std::filesystem::path&) const override {
    std::lock_guard lock(mutex_);
    // Past the end, the last answer repeats. The vector needs at least one answer: with none,
    // size() - 1 wraps and at() throws.
    const std::uint64_t answer = answers_.at(std::min(next_, answers_.size() - 1));
    ++next_;
    return answer;
  }

 private:
  mutable std::mutex mutex_;
  // Mutable because available() is const yet must advance the position.
  mutable std::size_t next_ = 0;
  std::vector<std::uint64_t> answers_;
};

// In the first case one byte short of the size is refused before any request. In the second,
// enough space first and then zero at the first chunk stops after one request, with its own
// message.
TEST_F(PackageDownload, FreeSpaceIsAskedBeforeTheFileAndBeforeEveryChunk) {
  const std::uint64_t size = package_.archive.size();
  struct Case {
    std::vector<std::uint64_t> free;
    std::string message;
    std::size_t requests;
  };
  for (const Case& c : std::vector<Case>{
           {{size - 1}, "Libere espaço antes de baixar o emulador.", 0},
           {{size, 0}, "O download do emulador parou por falta de espaço.", 1},
       }) {
    SCOPED_TRACE(c.message);
    stdfs::remove_all(root_);
    const std::size_t before = host_.server().request_count();
    // Set before manager() so the new manager sees it.
    options_.package_fetch.disk = std::make_shared<ScriptedDiskSpace>(c.free);
    const auto control = rt::watch<DownloadControl>(DownloadControl::run);
    const auto result = manager().install_emulator_package(package_.id, control.receiver);
    ASSERT_EQ(code_of(result), "INSUFFICIENT_DISK_SPACE");
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(host_.server().request_count() - before, c.requests);
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
  }
}

TEST_F(PackageDownload, ReservationSweepsLeftoversUnlessTheLockIsHeld) {
  // A folder named y.part, a hidden file .part, a non-matching y.partial and a link named
  // link.part: the sweep removes only the non-folders whose names end in ".part".
  stdfs::create_directories(downloads() / "y.part");
  for (const char* name : {"x.part", ".part", "y.partial"}) fixtures::write_file(downloads() / name, "left");
  stdfs::create_symlink("x.part", downloads() / "link.part");
  {
    const auto held = reserve_downloads(root_);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(stdfs::exists(downloads() / "x.part"));
    EXPECT_FALSE(stdfs::exists(downloads() / ".part"));
    // The link itself is removed.
    EXPECT_FALSE(stdfs::is_symlink(downloads() / "link.part"));
    EXPECT_TRUE(stdfs::is_directory(downloads() / "y.part"));
    EXPECT_TRUE(stdfs::exists(downloads() / "y.partial"));

    // Written while the lock is held: a failed reservation must not sweep another holder's partial
    // file.
    fixtures::write_file(downloads() / "z.part", "another download's");
    const auto second = reserve_downloads(root_);
    ASSERT_EQ(code_of(second), "PACKAGE_BUSY");
    EXPECT_EQ(second.error().message, "Outro pacote de emulador já está sendo baixado.");
    const auto control = rt::watch<DownloadControl>(DownloadControl::run);
    // The install fails busy too, before any request.
    EXPECT_EQ(code_of(manager().install_emulator_package(package_.id, control.receiver)), "PACKAGE_BUSY");
    EXPECT_TRUE(stdfs::exists(downloads() / "z.part"));
    EXPECT_EQ(host_.server().request_count(), 0u);
  }
  // Dropping the reservation releases the lock but leaves the lock file in place.
  EXPECT_TRUE(stdfs::exists(downloads() / "download.lock"));
  EXPECT_TRUE(reserve_downloads(root_));
  // The next holder sweeps what the earlier holder left.
  EXPECT_FALSE(stdfs::exists(downloads() / "z.part"));
}

TEST_F(PackageDownload, AnInstalledCopyIsUsedOrItsFailureReturned) {
  const EmulatorManager emulators = manager();
  const auto control = rt::watch<DownloadControl>(DownloadControl::run);
  const auto first = emulators.install_emulator_package(package_.id, control.receiver);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(host_.server().request_count(), 1u);
  // Held by someone else: the installed copy needs no download lock.
  const auto held = reserve_downloads(root_);
  ASSERT_TRUE(held);
  EXPECT_EQ(emulators.install_emulator_package(package_.id, control.receiver), first);
  EXPECT_EQ(host_.server().request_count(), 1u);

  // Changing an installed file makes the check fail with PACKAGE_CHECKSUM. No new download is
  // made, so a damaged copy is reported, not replaced.
  fixtures::write_file(first->executable, "changed");
  EXPECT_EQ(code_of(emulators.install_emulator_package(package_.id, control.receiver)), "PACKAGE_CHECKSUM");
  EXPECT_EQ(host_.server().request_count(), 1u);
}

TEST(PackageDownloadBuiltIn, ABrokenInstalledCopyOfAListedPackageSendsNothing) {
  launcher::testing::TempDir dir;
  // Any address the client would ask goes through this proxy, which records it.
  testing::HttpServer proxy([](Exchange& exchange) { exchange.respond(500); });
  EmulatorOptions options;
  options.package_fetch.client.proxy = http::ProxyPolicy::fixed;
  options.package_fetch.client.proxy_address = url::parse(proxy.origin());
  // No reviewed list is set, so this is the first package of the built-in approved list for the
  // options.
  const EmulatorPackage package = approved_emulator_packages(options).value().front();
  ASSERT_FALSE(package.targets.empty());
  const HostTarget host = package.targets.front();

  const stdfs::path folder = dir / "emulators/packages" / package.id / package.sha256;
  stdfs::create_directories(folder / "content");
  fixtures::write_file(folder / "content/file", "bytes");
  // The receipt names another package id, so verification of this copy must fail.
  const PackageReceipt receipt{"another-package", package.sha256, {{"file", 5, sha256_hex("bytes")}}, {}};
  fixtures::write_file(folder / "receipt.json", json::write(receipt.to_json()).value());

  const EmulatorManager emulators =
      EmulatorManager::create(dir / "library.sqlite", dir.path(), host, options).value();
  const auto control = rt::watch<DownloadControl>(DownloadControl::run);
  EXPECT_EQ(code_of(emulators.install_emulator_package(package.id, control.receiver)), "PACKAGE_CHECKSUM");
  // The broken copy ends the call before any network use: nothing reached the proxy and no
  // downloads folder was made.
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_FALSE(stdfs::exists(dir / "emulators/downloads"));
}

}  // namespace
}  // namespace launcher
