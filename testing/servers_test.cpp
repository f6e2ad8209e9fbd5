// The loopback fakes other tests build on, checked through the real client.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "testing/fake_artifact_host.hpp"
#include "testing/fake_metadata_service.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace launcher::testing {
namespace {

using RequestHeaders = std::vector<http::HeaderField>;

// Only the blob is set; every other Artifact field keeps its default.
Artifact artifact_of(Blob blob) {
  Artifact artifact;
  artifact.blob = std::move(blob);
  return artifact;
}

http::Request get(const std::string& text) {
  return http::Request(url::parse(text).value());
}

// With a CA, the client also trusts that CA's PEM, which is how it reaches the HTTPS test servers.
http::Client client(const TestCa* ca = nullptr) {
  http::ClientOptions options;
  if (ca != nullptr) options.extra_ca_pem = ca->ca_pem();
  return http::Client::create(options).value();
}

// Status stays 0 and headers stay empty when opening fails. Once any chunk fails, `error` is set
// and `body` keeps whatever arrived before the failure.
struct Fetched {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::optional<http::Error> error;
};

// Reads chunks until the first empty one, which ends the body. On a failed chunk it returns the
// partial body, which lets the cut test compare the first 700 bytes.
Fetched fetch(const http::Client& with, http::Request request) {
  Fetched out;
  auto response = with.open(request);
  if (!response) {
    out.error = response.error();
    return out;
  }
  out.status = response->status();
  out.headers = response->headers();
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) {
      out.error = chunk.error();
      return out;
    }
    if (chunk->empty()) return out;
    out.body.append(*chunk);
  }
}

// Each call makes a new client with default options, so no test CA is trusted.
Fetched fetch(const std::string& url, const RequestHeaders& headers = {}) {
  http::Request request = get(url);
  request.headers = headers;
  return fetch(client(), request);
}

// The size of 10007 is odd, so slices cross 4095 and end exactly at the end, including a
// zero-length slice at offset 10007 that must be allowed.
TEST(TestingBlob, SlicesAgreeWithTheWhole) {
  const Blob pattern = Blob::pattern(10007, 42);
  const std::string whole = pattern.all();
  ASSERT_EQ(whole.size(), 10007u);
  for (auto [offset, length] : std::initializer_list<std::pair<std::uint64_t, std::size_t>>{
           {0, 1}, {3, 13}, {8, 8}, {4095, 2000}, {10000, 7}, {10007, 0}}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(pattern.slice(offset, length), whole.substr(offset, length));
  }
  EXPECT_NE(Blob::pattern(64, 1).all(), Blob::pattern(64, 2).all());
  EXPECT_EQ(Blob::bytes("abc").slice(1, 2), "bc");
  // 10000 + 8 runs one byte past 10007, so the slice throws.
  EXPECT_THROW(pattern.slice(10000, 8), std::out_of_range);
}

class FakeArtifactHostTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: blob_, then host_, then server_ over host_'s handler.
  // Each path is filled before any test sends a request.
  FakeArtifactHostTest() : server_(host_.handler()) {
    Artifact strong = artifact_of(blob_);
    strong.etag = "\"v1\"";
    strong.last_modified = "Tue, 01 Oct 2024 10:00:00 GMT";
    strong.date = "Tue, 01 Oct 2024 10:05:00 GMT";
    host_.put("/strong.bin", strong);
    Artifact weak = artifact_of(blob_);
    weak.etag = "W/\"v1\"";
    host_.put("/weak.bin", weak);
    Artifact plain = artifact_of(blob_);
    plain.ranges = false;
    host_.put("/plain.bin", plain);
  }

  const Blob blob_ = Blob::pattern(1000, 9);
  FakeArtifactHost host_;
  HttpServer server_;
};

// Each case gives the expected status, the offset of the first body byte and the Content-Range
// header, or none when the header should be missing.
TEST_F(FakeArtifactHostTest, AnswersRangesTheWayServersDo) {
  struct Case {
    std::string_view name;
    std::string path;
    RequestHeaders headers;
    int status;
    std::uint64_t first;
    std::optional<std::string> content_range;
  };
  const std::string lm = "Tue, 01 Oct 2024 10:00:00 GMT";
  const std::vector<Case> cases{
      {"no range", "/strong.bin", {}, 200, 0, std::nullopt},
      {"open range, matching tag",
       "/strong.bin",
       {{"Range", "bytes=100-"}, {"If-Range", "\"v1\""}},
       206,
       100,
       "bytes 100-999/1000"},
      {"closed range", "/strong.bin", {{"Range", "bytes=100-199"}}, 206, 100, "bytes 100-199/1000"},
      {"other tag", "/strong.bin", {{"Range", "bytes=100-"}, {"If-Range", "\"v2\""}}, 200, 0, std::nullopt},
      {"matching date",
       "/strong.bin",
       {{"Range", "bytes=100-"}, {"If-Range", lm}},
       206,
       100,
       "bytes 100-999/1000"},
      {"past the end", "/strong.bin", {{"Range", "bytes=1000-"}}, 416, 0, "bytes */1000"},
      {"unreadable range", "/strong.bin", {{"Range", "bytes=abc"}}, 200, 0, std::nullopt},
      {"weak tag never matches",
       "/weak.bin",
       {{"Range", "bytes=100-"}, {"If-Range", "W/\"v1\""}},
       200,
       0,
       std::nullopt},
      {"ranges off", "/plain.bin", {{"Range", "bytes=100-"}}, 200, 0, std::nullopt},
  };
  const std::string whole = blob_.all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = fetch(server_.url(c.path), c.headers);
    ASSERT_FALSE(got.error) << got.error->text;
    EXPECT_EQ(got.status, c.status);
    const auto range = got.headers.find("content-range");
    // A missing content-range header is compared as nullopt.
    EXPECT_EQ(range ? std::optional<std::string>(*range) : std::nullopt, c.content_range);
    // A 416 answer must carry an empty body.
    if (c.status == 416) {
      EXPECT_EQ(got.body, "");
      continue;
    }
    // Only the closed range stops at byte 199. For example, the open range from 100 expects 900
    // bytes, and each 200 case expects all 1000 bytes from offset 0.
    const std::uint64_t last = c.name == "closed range" ? 199 : 999;
    EXPECT_EQ(got.body, whole.substr(c.first, last - c.first + 1));
  }
  // The headers echo the artifact's fields, and content-length is the full 1000 bytes.
  const Fetched strong = fetch(server_.url("/strong.bin"));
  EXPECT_EQ(strong.headers.find("etag"), "\"v1\"");
  EXPECT_EQ(strong.headers.find("last-modified"), lm);
  EXPECT_EQ(strong.headers.find("date"), "Tue, 01 Oct 2024 10:05:00 GMT");
  EXPECT_EQ(strong.headers.find("content-length"), "1000");
}

TEST_F(FakeArtifactHostTest, CutsAndStallsOnlyAsOftenAsToldTo) {
  host_.update("/strong.bin", [](Artifact& a) { a.cut_at_percent = 70; });
  // Cutting at 70% of 1000 bytes ends the transfer after 700 bytes with a transport error. The
  // next fetch gets the whole body, so the cut happened once.
  const Fetched cut = fetch(server_.url("/strong.bin"));
  ASSERT_TRUE(cut.error.has_value());
  EXPECT_EQ(cut.error->kind, http::ErrorKind::transport);
  EXPECT_EQ(cut.body, blob_.slice(0, 700));
  EXPECT_EQ(fetch(server_.url("/strong.bin")).body, blob_.all());

  host_.update("/strong.bin", [](Artifact& a) { a.stall_at_percent = 50; });
  auto response = client().open(get(server_.url("/strong.bin")));
  ASSERT_TRUE(response.has_value());
  std::string received;
  while (received.size() < 500) received.append(response->next_chunk().value());
  EXPECT_TRUE(server_.wait_for_stalled(1));
  server_.release();
  // Reads the rest until the empty chunk; any chunk error fails the test through value().
  for (std::string_view chunk; !(chunk = response->next_chunk().value()).empty();) received.append(chunk);
  EXPECT_EQ(received, blob_.all());
}

TEST_F(FakeArtifactHostTest, ScriptsRedirectsAndUnknownPaths) {
  // Scripted answers are served in order, one per request, before the artifact itself answers
  // again with 200.
  host_.script("/strong.bin", {{503, {{"Retry-After", "10"}}, "busy"}, {429, {}, ""}});
  host_.redirect("/old.bin", 302, "/strong.bin");
  const Fetched first = fetch(server_.url("/strong.bin"));
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.headers.find("retry-after"), "10");
  EXPECT_EQ(first.body, "busy");
  EXPECT_EQ(fetch(server_.url("/strong.bin")).status, 429);
  EXPECT_EQ(fetch(server_.url("/strong.bin")).status, 200);

  // Up to 9 redirects are allowed and the callback accepts every hop. The final URL is the plain
  // /strong.bin one, without the query.
  auto followed = http::follow_redirects(client(), get(server_.url("/old.bin?x=1")), 9,
                                         [](const url::Url&) { return true; });
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->url().href(), server_.url("/strong.bin"));
  EXPECT_EQ(fetch(server_.url("/missing.bin")).status, 404);
}

TEST_F(FakeArtifactHostTest, CanEndABodyWithTheConnection) {
  // With no Content-Length, the body ends when the connection closes; a cap of 1000, exactly the
  // body size, still reads all of it.
  host_.update("/plain.bin", [](Artifact& a) { a.send_length = false; });
  auto response = client().open(get(server_.url("/plain.bin")));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content_length(), std::nullopt);
  auto body = http::read_capped(*response, 1000);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->bytes, blob_.all());
}

TEST(FakeMetadataService, AnswersScriptedFieldsOverHttps) {
  const TestCa ca = TestCa::create();
  FakeMetadataService metadata;
  FakeArtifactHost files;
  files.put("/download/item1/disc.iso", artifact_of(Blob::bytes("iso")));
  // One HTTPS server answers both services: the metadata fake goes first, and when serve() returns
  // false the file host answers instead.
  HttpServer server(
      [&](Exchange& e) {
        if (!metadata.serve(e)) files.serve(e);
      },
      ServerOptions{&ca});
  metadata.set_result("item1", "workable_servers", R"(["ia1.localhost","ia2.localhost"])");
  metadata.set_result("item1", "dir", R"("/7/items/item1")");
  metadata.set_answer("item2", "dir", 503, "{}");

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The server uses the test CA, so the client must trust it.
  const http::Client trusting = client(&ca);
  // A set result comes back wrapped as {"result": value}, a set answer comes back with its own
  // status and raw body, and an unknown item gets 200 with "{}".
  for (const auto& c : std::initializer_list<Case>{
           {"/metadata/item1/workable_servers", 200, R"({"result":["ia1.localhost","ia2.localhost"]})"},
           {"/metadata/item1/dir", 200, R"({"result":"/7/items/item1"})"},
           {"/metadata/item2/dir", 503, "{}"},
           {"/metadata/item3/dir", 200, "{}"},
           {"/download/item1/disc.iso", 200, "iso"},
       }) {
    SCOPED_TRACE(c.path);
    const Fetched got = fetch(trusting, get(server.url(c.path)));
    ASSERT_FALSE(got.error) << got.error->text;
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    // rfind at position 0 tests for the prefix, so the JSON content type is checked only on
    // metadata paths.
    if (c.path.rfind("/metadata/", 0) == 0) {
      EXPECT_EQ(got.headers.find("content-type"), "application/json");
    }
  }
}

}  // namespace
}  // namespace launcher::testing
