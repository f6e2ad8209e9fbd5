/*
 * Carries out the plugin's four commands. invoke accepts args that are an object or null, then
 * dispatches by name. Each command reads its inputs through Arguments, which turns a missing or
 * wrongly typed value into a Framework error naming the key and the command. check builds an
 * Updater from the registered builder plus per-call options and stores any offered Update in the
 * shared ResourceTable. download and download_and_install copy a stored Update, add the call's
 * headers and timeout, and send Started, Progress and Finished events while downloading.
 * Downloaded bytes are then either stored under a new id or installed at once; install takes both
 * ids and drops the bytes entry afterwards.
 */
#include "quendra/commands.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include "quendra/client.hpp"
#include "quendra/json_read.hpp"
#include "quendra/plugin.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace quendra::commands {
namespace {

namespace time = launcher::time;
namespace url = launcher::url;

// handles matches against this list exactly, but invoke dispatches by its own comparisons, so a
// new name must be added in both places.
constexpr std::array<std::string_view, 4> kCommandNames = {"check", "download", "install",
                                                           "download_and_install"};

// The arguments of one invocation. An argument of the wrong type is the
// framework's refusal, naming the key and the command.
class Arguments {
 public:
  // Only a view and a reference are held, so the command text and the args value must outlive this
  // object.
  Arguments(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  Result<void> require_object() const {
    // Null args count as an empty set: optional then returns nullptr for every key.
    if (args_.is_null() || args_.is_object()) return {};
    // An empty key leaves the key part out of the message.
    return fail(invalid("", json_read::invalid_type(args_, "a map").value()));
  }

  // Absent and null both read as none.
  const json::Value* optional(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto found = args_.find(key);
    if (found == args_.end() || found->is_null()) return nullptr;
    return &*found;
  }

  // A float such as 1.5 fails as the wrong type. A negative integer, or one above 4294967295, is
  // an integer but fails as an invalid value.
  Result<ResourceId> rid(std::string_view key) const {
    const json::Value* value = optional(key);
    if (value == nullptr) return fail(invalid(key, json_read::missing_field(key).value()));
    if (!value->is_number_integer())
      return fail(invalid(key, json_read::invalid_type(*value, "u32").value()));
    if (value->is_number_unsigned()) {
      const auto number = value->get<std::uint64_t>();
      if (number <= std::numeric_limits<ResourceId>::max()) return static_cast<ResourceId>(number);
    }
    return fail(invalid(key, json_read::invalid_value(json_read::describe(*value), "u32").value()));
  }

  Result<std::optional<std::string>> text(std::string_view key) const {
    const json::Value* value = optional(key);
    if (value == nullptr) return std::optional<std::string>();
    if (!value->is_string()) return fail(invalid(key, json_read::invalid_type(*value, "a string").value()));
    return std::optional<std::string>(value->get<std::string>());
  }

  Result<std::optional<std::chrono::milliseconds>> timeout() const {
    const json::Value* value = optional("timeout");
    if (value == nullptr) return std::optional<std::chrono::milliseconds>();
    // Only an unsigned integer no larger than the int64 maximum is accepted, so the millisecond
    // count cannot wrap when made signed; a negative number or a float fails as the wrong type.
    if (!value->is_number_unsigned() ||
        value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return fail(invalid("timeout", json_read::invalid_type(*value, "a number of milliseconds").value()));
    return std::optional(std::chrono::milliseconds(static_cast<std::int64_t>(value->get<std::uint64_t>())));
  }

  // Only the type is checked; the value itself is never read.
  Result<void> restart_flag() const {
    const json::Value* value = optional("restartAfterInstall");
    if (value != nullptr && !value->is_boolean())
      return fail(invalid("restartAfterInstall", json_read::invalid_type(*value, "a boolean").value()));
    return {};
  }

  // Pairs of texts; a name or value the HTTP rules refuse is the component's
  // own header error, anything else the framework's refusal.
  Result<std::vector<std::pair<std::string, std::string>>> headers() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    const json::Value* value = optional("headers");
    if (value == nullptr) return pairs;
    if (!value->is_array())
      return fail(invalid("headers", json_read::invalid_type(*value, "a sequence").value()));
    // Each element must be exactly two strings. A shape error is a Framework error, while a bad
    // name or value is the component's header error; the first bad pair stops the reading.
    // Duplicates are kept in order.
    for (const json::Value& pair : *value) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return fail(invalid("headers", json_read::invalid_type(pair, "a pair of strings").value()));
      std::string name = pair[0].get<std::string>();
      std::string text = pair[1].get<std::string>();
      if (!is_valid_header_name(name)) return fail(Error::header_name_bad("invalid HTTP header name"));
      if (!is_valid_header_value(text)) return fail(Error::header_value_bad("failed to parse header value"));
      pairs.emplace_back(std::move(name), std::move(text));
    }
    return pairs;
  }

 private:
  // For key "rid" and command "download", the text begins "invalid args `rid` for command
  // `download`: ", followed by the reason.
  Error invalid(std::string_view key, const JsonError& reason) const {
    std::string text = "invalid args ";
    if (!key.empty()) text += "`" + std::string(key) + "` ";
    text += "for command `" + std::string(command_) + "`: " + reason.message;
    return Error::framework(FrameworkError{std::move(text)});
  }

  std::string_view command_;
  const json::Value& args_;
};

// Sends one event; an undelivered one is dropped.
void send(const Channel& channel, const DownloadEvent& event) {
  if (channel) channel(event.to_json());
}

// Downloads and verifies `update`'s package, telling the channel: Started
// just before the first Progress, a Progress per chunk, Finished when the
// transfer has ended.
Result<std::vector<std::uint8_t>> download_with_events(const Update& update, const Channel& on_event,
                                                       const launcher::http::Interrupt& interrupt) {
  // Captured by reference, so only the first chunk's callback sends Started, carrying the length
  // known at that moment. The channel's delivery result is ignored.
  bool started = false;
  return update.download(
      [&](std::size_t chunk, std::optional<std::uint64_t> content_length) {
        if (!started) {
          started = true;
          send(on_event, DownloadEvent::started(content_length));
        }
        send(on_event, DownloadEvent::progress(chunk));
      },
      [&] { send(on_event, DownloadEvent::finished()); }, interrupt);
}

// A copy of the stored update with the call's headers added and its time-out
// set.
Result<Update> adjusted_update(const ResourceTable& resources, const Arguments& args) {
  // The reading order decides which error is reported first: rid, then headers, then timeout, then
  // the lookup.
  const ResourceId rid = TRY(args.rid("rid"));
  const auto headers = TRY(args.headers());
  const auto timeout = TRY(args.timeout());
  // A copy, so the call's headers and timeout never change the stored entry seen by other calls.
  Update update = *TRY(resources.update(rid));
  // A name the stored update already has gets the call's value instead.
  for (const auto& [name, value] : headers) update.headers.insert(name, value);
  if (timeout) update.timeout = timeout;
  return update;
}

std::string two_digits(int value) {
  // Sized for the longest int text, including its sign and the terminating NUL.
  char text[sizeof "-2147483648"];  // any int fits
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

}  // namespace

// ---- ResourceTable ----

ResourceId ResourceTable::insert(Entry entry) {
  // The lock is held across both the search for a free id and the insertion, so two threads never
  // receive the same id.
  std::lock_guard lock(mutex_);
  // Ids are not reused while their entry lives; after 2^32 ids the counter
  // wraps and skips the ones still held.
  while (entries_.count(next_) != 0) ++next_;
  // next_ is unsigned, so incrementing past 4294967295 wraps to 0.
  const ResourceId rid = next_++;
  entries_.emplace(rid, std::move(entry));
  return rid;
}

ResourceId ResourceTable::add(std::shared_ptr<const Update> update) {
  return insert(Entry(std::move(update)));
}

ResourceId ResourceTable::add(std::shared_ptr<const DownloadedBytes> bytes) {
  return insert(Entry(std::move(bytes)));
}

template <class T>
Result<std::shared_ptr<const T>> ResourceTable::get(ResourceId rid) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(rid);
  if (found != entries_.end())
    if (const auto* held = std::get_if<std::shared_ptr<const T>>(&found->second)) return *held;
  return fail(Error::framework(FrameworkError{invalid_resource_text(rid)}));
}

Result<std::shared_ptr<const Update>> ResourceTable::update(ResourceId rid) const {
  return get<Update>(rid);
}

Result<std::shared_ptr<const DownloadedBytes>> ResourceTable::bytes(ResourceId rid) const {
  return get<DownloadedBytes>(rid);
}

Result<void> ResourceTable::close(ResourceId rid) {
  std::lock_guard lock(mutex_);
  // erase returns 0 for an id not present, so closing the same id twice fails the second time.
  if (entries_.erase(rid) == 0) return fail(Error::framework(FrameworkError{invalid_resource_text(rid)}));
  return {};
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string invalid_resource_text(ResourceId rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

// ---- records ----

json::Value Metadata::to_json() const {
  json::Value out = json::Value::object();
  out["rid"] = rid;
  out["currentVersion"] = current_version;
  out["version"] = version;
  out["date"] = json::from_optional(date);
  out["body"] = json::from_optional(body);
  out["rawJson"] = raw_json;
  return out;
}

Result<std::string> format_date(const OffsetDateTime& date) {
  // The offset is in minutes; for +120 the shift is 7200 seconds, which moves the instant to the
  // local wall-clock time before its fields are taken.
  const std::int64_t shift = std::int64_t(date.offset_minutes) * 60;
  const time::Instant local{date.instant.seconds + shift, date.instant.nanos};
  // The range is checked before conversion, so a year outside 0000 to 9999 never reaches
  // to_utc_fields.
  if (local < time::kEarliestWritable || local > time::kLatestWritable) return fail(Error::date_format());
  const time::UtcFields fields = time::to_utc_fields(local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u", fields.year, fields.month, fields.day,
                fields.hour, fields.minute, fields.second);
  std::string out = text;
  // 500000000 nanoseconds prints ".500000000" and is trimmed to ".5"; since nanos is non-zero, a
  // non-zero digit always stops the trimming.
  if (fields.nanos != 0) {
    char fraction[sizeof ".4294967295"];  // any uint32_t fits
    std::snprintf(fraction, sizeof fraction, ".%09u", fields.nanos);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  // An offset of zero is written "Z". Otherwise -330 becomes minutes 330, then "-05:30".
  if (date.offset_minutes == 0) return out + "Z";
  const int minutes = date.offset_minutes < 0 ? -date.offset_minutes : date.offset_minutes;
  out += date.offset_minutes < 0 ? '-' : '+';
  return out + two_digits(minutes / 60) + ":" + two_digits(minutes % 60);
}

json::Value DownloadEvent::to_json() const {
  json::Value out = json::Value::object();
  json::Value data = json::Value::object();
  // Only Started and Progress carry a "data" object; Finished has none.
  switch (kind) {
    case Kind::Started:
      out["event"] = "Started";
      data["contentLength"] = json::from_optional(content_length);
      out["data"] = std::move(data);
      break;
    case Kind::Progress:
      out["event"] = "Progress";
      data["chunkLength"] = chunk_length;
      out["data"] = std::move(data);
      break;
    case Kind::Finished:
      out["event"] = "Finished";
      break;
  }
  return out;
}

// ---- PluginCommands ----

PluginCommands::PluginCommands(std::string extra_ca_pem)
    : extra_ca_pem_(std::move(extra_ca_pem)), resources_(std::make_shared<ResourceTable>()) {}

bool PluginCommands::handles(std::string_view command) {
  for (std::string_view name : kCommandNames)
    if (name == command) return true;
  return false;
}

Result<json::Value> PluginCommands::invoke(const std::shared_ptr<const Framework>& app,
                                           std::string_view command, const json::Value& args,
                                           const Channel& on_event,
                                           const launcher::http::Interrupt& interrupt) const {
  // The shape of args is checked once here, before any command builds its own Arguments.
  TRY(Arguments(command, args).require_object());
  if (command == "check") return check(app, args, interrupt);
  if (command == "download") return download(args, on_event, interrupt);
  if (command == "install") return install(args);
  if (command == "download_and_install") return download_and_install(args, on_event, interrupt);
  // Reached only by names other than the four above.
  return fail(Error::framework(FrameworkError{"command " + std::string(command) + " not found"}));
}

Result<json::Value> PluginCommands::check(const std::shared_ptr<const Framework>& app, const json::Value& raw,
                                          const launcher::http::Interrupt& interrupt) const {
  const Arguments args("check", raw);
  const auto headers = TRY(args.headers());
  const auto timeout = TRY(args.timeout());
  const auto proxy_text = TRY(args.text("proxy"));
  const auto target = TRY(args.text("target"));

  UpdaterBuilder builder = TRY(updater_builder(app));
  // The builder may refuse a header, and that error ends the call.
  for (const auto& [name, value] : headers) TRY(builder.header(name, value));
  if (timeout) builder.timeout(*timeout);
  if (proxy_text) {
    auto proxy = url::parse(*proxy_text);
    // Text that url::parse rejects becomes an address_text error.
    if (!proxy) return fail(Error::address_text("the proxy is not an absolute http or https URL"));
    builder.proxy(std::move(*proxy));
  }
  if (target) builder.target(*target);
  // The configurator runs last on the settings, so a non-empty PEM replaces whatever extra_ca_pem
  // the settings held.
  if (!extra_ca_pem_.empty())
    builder.configure_client([pem = extra_ca_pem_](ClientSettings settings) {
      settings.extra_ca_pem = pem;
      return settings;
    });
  const Updater updater = TRY(builder.build());
  std::optional<Update> update = TRY(updater.check(interrupt));
  // When no update is offered, nothing is stored and the answer is JSON null.
  if (!update) return json::Value(nullptr);

  Metadata metadata;
  // The date is formatted before the Update is stored, so a DateFormat failure leaves the table
  // unchanged.
  if (update->date) metadata.date = TRY(format_date(*update->date));
  metadata.current_version = update->current_version;
  metadata.version = update->version;
  metadata.body = update->body;
  metadata.raw_json = update->raw_json;
  // The fields are copied first, because the Update is moved into the table here.
  metadata.rid = resources_->add(std::make_shared<const Update>(std::move(*update)));
  return metadata.to_json();
}

Result<json::Value> PluginCommands::download(const json::Value& raw, const Channel& on_event,
                                             const launcher::http::Interrupt& interrupt) const {
  const Update update = TRY(adjusted_update(*resources_, Arguments("download", raw)));
  // Bytes are stored only after a successful download; a failure adds nothing to the table.
  std::vector<std::uint8_t> bytes = TRY(download_with_events(update, on_event, interrupt));
  return json::Value(
      resources_->add(std::make_shared<const DownloadedBytes>(DownloadedBytes{std::move(bytes)})));
}

Result<json::Value> PluginCommands::install(const json::Value& raw) const {
  const Arguments args("install", raw);
  // Both ids and the flag are read, and both entries looked up, before anything is installed; an
  // id of the wrong kind fails here.
  const ResourceId update_rid = TRY(args.rid("updateRid"));
  const ResourceId bytes_rid = TRY(args.rid("bytesRid"));
  TRY(args.restart_flag());
  const auto update = TRY(resources_->update(update_rid));
  const auto bytes = TRY(resources_->bytes(bytes_rid));
  // The replacement never restarts anything, whatever restartAfterInstall says.
  TRY(update->install_inner(bytes->bytes));
  // Another call may have closed it meanwhile; the replacement stands.
  (void)resources_->close(bytes_rid);
  // Success answers JSON null, whether or not the bytes entry was still there to close.
  return json::Value(nullptr);
}

Result<json::Value> PluginCommands::download_and_install(const json::Value& raw, const Channel& on_event,
                                                         const launcher::http::Interrupt& interrupt) const {
  const Arguments args("download_and_install", raw);
  // The flag's type is checked before any lookup or transfer. The downloaded bytes are installed
  // directly and never enter the table.
  TRY(args.restart_flag());
  const Update update = TRY(adjusted_update(*resources_, args));
  const std::vector<std::uint8_t> bytes = TRY(download_with_events(update, on_event, interrupt));
  TRY(update.install_inner(bytes));
  return json::Value(nullptr);
}

std::shared_ptr<const PluginCommands> registered_commands(const Framework& app) {
  return managed<PluginCommands>(app);
}

}  // namespace quendra::commands
