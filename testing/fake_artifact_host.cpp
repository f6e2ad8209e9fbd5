/*
 * Implements an in-memory HTTP file host for download tests. A Blob either holds its bytes or
 * computes them from a seed and an offset. serve looks a path up under the mutex, in this order: a
 * queued scripted answer, a redirect, then a stored artifact. It copies what it needs, uses up one
 * cut and one stall, and answers outside the lock. serve_artifact honours a single byte range
 * (subject to If-Range), then streams the body in blocks. It can stall or cut the connection at a
 * percentage of the part being sent.
 */
#include "testing/fake_artifact_host.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/ascii.hpp"
#include "support/digest.hpp"

namespace launcher::testing {

namespace {

// The block size used when an artifact sets no pace.
constexpr std::size_t kSendBlock = 1024 * 1024;

// A 64-bit mixing function, used both to turn a pattern seed into its stored seed and to produce
// each eight-byte word of pattern content.
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// An empty last means an open range that runs to the end of the blob.
struct ByteRange {
  std::uint64_t first;
  std::optional<std::uint64_t> last;
};

// Range positions of at most 19 digits, which always fit 64 bits.
constexpr std::size_t kMaxRangeDigits = 19;

// "bytes=FIRST-" or "bytes=FIRST-LAST"; anything else is ignored, as a
// server may ignore a Range it does not understand.
std::optional<ByteRange> parse_range(std::string_view value) {
  constexpr std::string_view kPrefix = "bytes=";
  // For example, "bytes=100-" gives {100, none}, "bytes=100-199" gives {100, 199}, and
  // "bytes=200-100" is ignored, so the full body is sent.
  if (value.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  value.remove_prefix(kPrefix.size());
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = ascii::parse_decimal(value.substr(0, dash), kMaxRangeDigits);
  if (!first) return std::nullopt;
  const std::string_view rest = value.substr(dash + 1);
  if (rest.empty()) return ByteRange{*first, std::nullopt};
  const auto last = ascii::parse_decimal(rest, kMaxRangeDigits);
  if (!last || *last < *first) return std::nullopt;
  return ByteRange{*first, *last};
}

// Strong comparison for entity tags (a weak tag never matches); an exact
// match of Last-Modified for dates.
bool if_range_matches(std::string_view validator, const Artifact& artifact) {
  // A validator starting with a quote or W/ is an entity tag. It matches only a stored tag that
  // starts with a quote and is byte-equal to it. A weak validator therefore never matches, because
  // a stored tag equal to it would start with W/.
  if (validator.substr(0, 1) == "\"" || validator.substr(0, 2) == "W/") {
    return artifact.etag && artifact.etag->substr(0, 1) == "\"" && *artifact.etag == validator;
  }
  // Anything else is compared with Last-Modified as an exact string; an artifact without
  // Last-Modified never matches.
  return artifact.last_modified && *artifact.last_modified == validator;
}

std::uint64_t share(std::uint64_t length, std::optional<unsigned> percent) {
  // With no percentage the limit is the largest value, which the byte count never reaches.
  // Otherwise the percentage is capped at 100: a 1000-byte part with 40 gives 400, and with 150
  // gives 1000.
  if (!percent) return std::numeric_limits<std::uint64_t>::max();
  return length * std::min(*percent, 100u) / 100;
}

}  // namespace

// ---- Blob ----

Blob Blob::bytes(std::string content) {
  Blob blob;
  blob.size_ = content.size();
  blob.content_ = std::make_shared<const std::string>(std::move(content));
  return blob;
}

Blob Blob::pattern(std::uint64_t size, std::uint64_t seed) {
  Blob blob;
  blob.size_ = size;
  blob.seed_ = splitmix64(seed);
  return blob;
}

void Blob::copy(std::uint64_t offset, std::span<char> out) const {
  // The bounds are checked without adding offset and length, so a huge offset cannot wrap around
  // and pass the check.
  if (offset > size_ || out.size() > size_ - offset) throw std::out_of_range("Blob::copy outside the blob");
  if (content_) {
    std::memcpy(out.data(), content_->data() + offset, out.size());
    return;
  }
  // Eight bytes per block index, little-endian, so any offset is reachable.
  std::size_t done = 0;
  // Reading 5 bytes from offset 13 takes bytes 5 to 7 of word 1, then bytes 0 to 1 of word 2. Each
  // word depends only on the seed and its index, so any slice matches the same bytes read whole.
  while (done < out.size()) {
    const std::uint64_t position = offset + done;
    const std::uint64_t word = splitmix64(seed_ ^ (position / 8));
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    const std::size_t skip = static_cast<std::size_t>(position % 8);
    const std::size_t take = std::min<std::size_t>(8 - skip, out.size() - done);
    std::memcpy(out.data() + done, bytes + skip, take);
    done += take;
  }
}

std::string Blob::slice(std::uint64_t offset, std::size_t length) const {
  std::string out(length, '\0');
  copy(offset, std::span<char>(out.data(), out.size()));
  return out;
}

std::string blob_sha256(const Blob& blob) {
  constexpr std::uint64_t kWhole = 1024 * 1024;
  // Blobs up to 1 MiB are hashed in one piece. Larger ones are fed in 256 KiB chunks, the last one
  // shorter, so a large pattern never has to be held whole.
  if (blob.size() <= kWhole) return sha256_hex(blob.all());
  Sha256 digest;
  std::vector<char> chunk(256 * 1024);
  for (std::uint64_t offset = 0; offset < blob.size(); offset += chunk.size()) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), blob.size() - offset));
    blob.copy(offset, std::span<char>(chunk.data(), length));
    digest.update(std::string_view(chunk.data(), length));
  }
  return digest.finish_hex().value();
}

// ---- FakeArtifactHost ----

void FakeArtifactHost::put(const std::string& path, Artifact artifact) {
  std::lock_guard lock(mutex_);
  // Putting a path again replaces its artifact, including any remaining cut or stall counts.
  artifacts_.insert_or_assign(path, std::move(artifact));
}

void FakeArtifactHost::update(const std::string& path, const std::function<void(Artifact&)>& change) {
  std::lock_guard lock(mutex_);
  // at throws std::out_of_range for a path that was never put. The change runs under the lock, so
  // it cannot interleave with a request being served.
  change(artifacts_.at(path));
}

void FakeArtifactHost::redirect(const std::string& path, int status, const std::string& location) {
  std::lock_guard lock(mutex_);
  redirects_.insert_or_assign(path, Redirect{status, location});
}

void FakeArtifactHost::script(const std::string& path, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  // The answers are appended after any still queued for the path.
  auto& queue = scripts_[path];
  for (auto& answer : answers) queue.push_back(std::move(answer));
}

Handler FakeArtifactHost::handler() {
  // The handler captures this, so the host must outlive the server that calls it. serve's result
  // is dropped, and paths it does not know get no answer from here.
  return [this](Exchange& exchange) { serve(exchange); };
}

bool FakeArtifactHost::serve(Exchange& exchange) {
  const std::string path = exchange.request().path();
  std::optional<ScriptedAnswer> scripted;
  std::optional<Redirect> redirect;
  std::optional<Artifact> artifact;
  std::optional<unsigned> cut;
  std::optional<unsigned> stall;
  {
    std::lock_guard lock(mutex_);
    // An empty script queue falls through to the redirect and then the artifact, so scripted
    // answers run out before those take over.
    if (auto found = scripts_.find(path); found != scripts_.end() && !found->second.empty()) {
      scripted = std::move(found->second.front());
      found->second.pop_front();
    } else if (auto moved = redirects_.find(path); moved != redirects_.end()) {
      redirect = moved->second;
    } else if (auto stored = artifacts_.find(path); stored != artifacts_.end()) {
      Artifact& served = stored->second;
      // The artifact is copied so its body can be sent without holding the lock. The cut and stall
      // counters are decremented on the stored one, so each affects only its next cut_times or
      // stall_times answers.
      artifact = served;
      if (served.cut_at_percent && served.cut_times > 0) {
        cut = served.cut_at_percent;
        --served.cut_times;
      }
      if (served.stall_at_percent && served.stall_times > 0) {
        stall = served.stall_at_percent;
        --served.stall_times;
      }
    } else {
      // An unknown path is left unanswered and reported as false, so a caller can try other hosts.
      return false;
    }
  }
  if (scripted) {
    exchange.respond(scripted->status, scripted->headers, scripted->body);
  } else if (redirect) {
    exchange.respond(redirect->status, {{"Location", redirect->location}});
  } else {
    serve_artifact(exchange, *artifact, cut, stall);
  }
  return true;
}

void FakeArtifactHost::serve_artifact(Exchange& exchange, const Artifact& artifact,
                                      std::optional<unsigned> cut, std::optional<unsigned> stall) {
  const RecordedRequest& request = exchange.request();
  const std::uint64_t size = artifact.blob.size();
  Fields headers{{"Content-Type", artifact.content_type}};
  if (artifact.etag) headers.push_back({"ETag", *artifact.etag});
  if (artifact.last_modified) headers.push_back({"Last-Modified", *artifact.last_modified});
  if (artifact.date) headers.push_back({"Date", *artifact.date});
  if (artifact.content_encoding) headers.push_back({"Content-Encoding", *artifact.content_encoding});
  if (artifact.ranges) headers.push_back({"Accept-Ranges", "bytes"});

  std::uint64_t first = 0;
  std::uint64_t length = size;
  bool partial = false;
  const auto range_header = request.header("range");
  // Range is ignored entirely when the artifact disallows ranges, and the answer is then a full
  // 200.
  const auto range = range_header && artifact.ranges ? parse_range(*range_header) : std::nullopt;
  const auto if_range = request.header("if-range");
  // An If-Range that does not match sends the whole body with 200, as if no Range had been asked.
  if (range && (!if_range || if_range_matches(*if_range, artifact))) {
    if (range->first >= size) {
      headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
      exchange.respond(416, headers);
      return;
    }
    // The end is clamped to the blob. For size 1000 and "bytes=900-2000" the last byte is 999, the
    // length 100, and the header reads "bytes 900-999/1000".
    const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
    first = range->first;
    length = last - first + 1;
    partial = true;
    headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(size)});
  }

  // Without send_length no length is passed. If begin fails, nothing is written.
  if (!exchange.begin(partial ? 206 : 200, headers,
                      artifact.send_length ? std::optional<std::uint64_t>(length) : std::nullopt))
    return;
  // Cut and stall points are shares of the part being sent, not of the whole blob.
  const std::uint64_t cut_after = share(length, cut);
  const std::uint64_t stall_after = share(length, stall);
  std::string chunk;
  std::uint64_t sent = 0;
  bool stalled = false;
  for (;;) {
    // The stall is checked before the cut and happens once per answer. If both are at the same
    // point, the answer stalls and is cut after release. A cut at 100 percent still ends the
    // connection after the full body.
    if (sent == stall_after && !stalled) {
      stalled = true;
      exchange.stall();
    }
    if (sent == cut_after) {
      exchange.cut();
      return;
    }
    if (sent == length) return;
    std::uint64_t stop = length;
    // Blocks stop at the stall and cut points, so both happen at the exact byte. For length 1000
    // with a 50 percent cut, 500 bytes go out, then the connection ends.
    if (!stalled && stall_after > sent) stop = std::min(stop, stall_after);
    if (cut_after > sent) stop = std::min(stop, cut_after);
    const std::size_t block = artifact.pace ? artifact.pace->block : kSendBlock;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(stop - sent, block));
    chunk.resize(count);
    artifact.blob.copy(first + sent, std::span<char>(chunk.data(), count));
    // A failed write means the connection is gone, so sending stops.
    if (!exchange.write(chunk)) return;
    sent += count;
    // With a pace set, each block is followed by its pause, so a transfer lasts long enough to be
    // interrupted between blocks.
    if (artifact.pace) std::this_thread::sleep_for(artifact.pace->pause);
  }
}

}  // namespace launcher::testing
