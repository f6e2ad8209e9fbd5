// A file host for download tests, mounted on an HttpServer: named byte blobs
// with strong or weak entity tags, Last-Modified and Date, single byte ranges
// with If-Range, standing redirects, scripted answers served before the real
// ones (503 then 200, with Retry-After), and answers that cut or stall after a
// share of their body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testing/http_server.hpp"

namespace launcher::testing {

// Content of a known size, held in memory or computed from its offset, so a
// gigabyte costs no memory.
class Blob {
 public:
  static Blob bytes(std::string content);
  // Deterministic bytes that never repeat in a short period, so a chunk sent
  // twice or skipped shows in a digest.
  static Blob pattern(std::uint64_t size, std::uint64_t seed = 1);

  std::uint64_t size() const { return size_; }
  // Fills `out` with the bytes from `offset`; the range must lie inside.
  void copy(std::uint64_t offset, std::span<char> out) const;
  std::string slice(std::uint64_t offset, std::size_t length) const;
  std::string all() const { return slice(0, static_cast<std::size_t>(size_)); }

 private:
  std::uint64_t size_ = 0;
  std::shared_ptr<const std::string> content_;  // null: pattern
  std::uint64_t seed_ = 0;
};

// The SHA-256 of a blob's bytes in hexadecimal, read in pieces, so a large
// pattern is never held whole.
std::string blob_sha256(const Blob& blob);

struct Artifact {
  Blob blob;
  // Sent as given: "\"v1\"" is strong, "W/\"v1\"" weak.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> date;
  std::string content_type = "application/octet-stream";
  std::optional<std::string> content_encoding;
  // False: Range is ignored and every answer is a 200.
  bool ranges = true;
  // False: no Content-Length; the body ends with the connection.
  bool send_length = true;
  // The next `cut_times` answers end the connection after this share of
  // their body (rounded down).
  std::optional<unsigned> cut_at_percent;
  std::size_t cut_times = 1;
  // The next `stall_times` answers stall after this share of their body until
  // the server's release(), then send the rest.
  std::optional<unsigned> stall_at_percent;
  std::size_t stall_times = 1;
  // Bodies sent in blocks of this size with a pause after each, so a transfer
  // lasts long enough to be interrupted at chosen points.
  struct Pace {
    std::size_t block;
    std::chrono::microseconds pause;
  };
  std::optional<Pace> pace;
};

struct ScriptedAnswer {
  int status = 200;
  Fields headers;
  std::string body;
};

class FakeArtifactHost {
 public:
  // Serves `artifact` at `path` (the request path without query).
  void put(const std::string& path, Artifact artifact);
  // Changes a served artifact in place (say, a new ETag or no more cuts).
  void update(const std::string& path, const std::function<void(Artifact&)>& change);
  // Answers `path` with `status` and Location `location`, always.
  void redirect(const std::string& path, int status, const std::string& location);
  // Answers the next requests for `path` with these, in order, before the
  // redirect or artifact there takes over.
  void script(const std::string& path, std::vector<ScriptedAnswer> answers);

  // Answers a known path and returns true; leaves others alone.
  bool serve(Exchange& exchange);
  // A handler for an HttpServer of its own (unknown paths get 404).
  Handler handler();

 private:
  struct Redirect {
    int status;
    std::string location;
  };
  void serve_artifact(Exchange& exchange, const Artifact& artifact, std::optional<unsigned> cut,
                      std::optional<unsigned> stall);

  std::mutex mutex_;
  std::map<std::string, Artifact> artifacts_;
  std::map<std::string, Redirect> redirects_;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
};

}  // namespace launcher::testing
