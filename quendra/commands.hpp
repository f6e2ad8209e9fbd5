// The updater plugin's own commands: "check", "download", "install" and
// "download_and_install", the channel protocol step by step for a caller that
// holds the plugin's permissions. They run on the plugin's registered
// settings, never on the update manager's rules, and hand offered updates and
// verified package bytes between calls as entries of a resource table, named
// by unsigned 32-bit ids. Every failure is the component's Error, whose JSON
// form is its English text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quendra/error.hpp"
#include "quendra/framework.hpp"
#include "quendra/release.hpp"
#include "quendra/updater.hpp"
#include "support/http.hpp"
#include "support/json.hpp"

namespace quendra::commands {

using ResourceId = std::uint32_t;

// The package bytes that a download received and verified.
struct DownloadedBytes {
  std::vector<std::uint8_t> bytes;
};

// Ids to shared objects of two kinds. Closing an id drops only the table's
// hold: a command still using the object keeps it alive. Safe from any
// thread.
class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<const Update> update);
  ResourceId add(std::shared_ptr<const DownloadedBytes> bytes);

  // Framework errors (invalid_resource_text) for an id that names nothing or
  // an object of the other kind.
  Result<std::shared_ptr<const Update>> update(ResourceId rid) const;
  Result<std::shared_ptr<const DownloadedBytes>> bytes(ResourceId rid) const;
  Result<void> close(ResourceId rid);

  std::size_t size() const;

 private:
  using Entry = std::variant<std::shared_ptr<const Update>, std::shared_ptr<const DownloadedBytes>>;
  ResourceId insert(Entry entry);
  template <class T>
  Result<std::shared_ptr<const T>> get(ResourceId rid) const;

  mutable std::mutex mutex_;
  std::map<ResourceId, Entry> entries_;
  ResourceId next_ = 0;
};

// The refusal of an id that names no resource of the asked kind.
std::string invalid_resource_text(ResourceId rid);

// What `check` answers for an offered update.
struct Metadata {
  ResourceId rid = 0;
  std::string current_version;
  std::string version;
  // RFC 3339 with the manifest's own offset.
  std::optional<std::string> date;
  std::optional<std::string> body;
  json::Value raw_json;

  // {"rid","currentVersion","version","date","body","rawJson"}, in that order.
  json::Value to_json() const;
};

// RFC 3339 with the offset `date` was given in ("Z" for none), the fraction
// only when not zero, without trailing zeros. DateFormat when the local time
// falls outside the years 0000 to 9999.
Result<std::string> format_date(const OffsetDateTime& date);

// One message on the caller's channel during a download.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Finished;
  // Started: the announced package length, if any.
  std::optional<std::uint64_t> content_length;
  // Progress: the received chunk's length.
  std::uint64_t chunk_length = 0;

  static DownloadEvent started(std::optional<std::uint64_t> length) { return {Kind::Started, length, 0}; }
  static DownloadEvent progress(std::uint64_t length) { return {Kind::Progress, std::nullopt, length}; }
  static DownloadEvent finished() { return {Kind::Finished, std::nullopt, 0}; }

  // {"event":"Started","data":{"contentLength":…}}, {"event":"Progress",
  // "data":{"chunkLength":…}}, {"event":"Finished"}.
  json::Value to_json() const;
};

// The caller's channel: false when the message could not be delivered (it is
// then dropped and the download goes on).
using Channel = std::function<bool(const json::Value& message)>;

// The plugin's command table, kept by the application from the plugin's
// registration on; it owns the resource table the commands share.
class PluginCommands {
 public:
  // Certificates the commands' clients trust beside the system store: a
  // test's own CA, empty in production.
  explicit PluginCommands(std::string extra_ca_pem = {});

  // Whether `command` is one of the four names (letter case counts).
  static bool handles(std::string_view command);

  // Runs `command` with `args` (an object of camelCase keys, or null) on the
  // registered plugin of `app`; `on_event` receives a download's events.
  // Blocks until the work has ended; `interrupt` abandons a check's or a
  // download's transfer (a replacement, once started, runs to its end). A
  // name the table does not hold, an argument of the wrong type and an
  // unknown resource id are Framework errors.
  Result<json::Value> invoke(const std::shared_ptr<const Framework>& app, std::string_view command,
                             const json::Value& args, const Channel& on_event = {},
                             const launcher::http::Interrupt& interrupt = {}) const;

  const ResourceTable& resources() const { return *resources_; }

 private:
  Result<json::Value> check(const std::shared_ptr<const Framework>& app, const json::Value& args,
                            const launcher::http::Interrupt& interrupt) const;
  Result<json::Value> download(const json::Value& args, const Channel& on_event,
                               const launcher::http::Interrupt& interrupt) const;
  Result<json::Value> install(const json::Value& args) const;
  Result<json::Value> download_and_install(const json::Value& args, const Channel& on_event,
                                           const launcher::http::Interrupt& interrupt) const;

  std::string extra_ca_pem_;
  std::shared_ptr<ResourceTable> resources_;
};

// The registered plugin's command table, or null when the plugin was never
// registered (its commands do not exist then).
std::shared_ptr<const PluginCommands> registered_commands(const Framework& app);

}  // namespace quendra::commands
