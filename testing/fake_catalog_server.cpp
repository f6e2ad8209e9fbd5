/*
 * Serves a fake catalog API from state that tests set through setters, all kept under one mutex: a
 * flag for open access, accepted and denied tokens, the catalog text and its revision, manifests
 * by game id, and per-path queues of scripted answers. `serve` first checks that the path is one
 * it owns, then pops a scripted answer if one is queued, then authorizes, and only then builds the
 * access, catalog or manifest answer. It releases the lock before each `respond`, so a slow client
 * never blocks the setters or other connections.
 */
#include "testing/fake_catalog_server.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace launcher::testing {

namespace {

// Content type of every error body and of every manifest answer sent through answer_json.
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kGames = "/api/games/";
constexpr std::string_view kManifest = "/manifest";

// Only Content-Type is set here; Exchange::respond adds Content-Length from the body.
void answer_json(Exchange& exchange, int status, std::string_view body) {
  exchange.respond(status, {{"Content-Type", std::string(kJson)}}, body);
}

}  // namespace

// Consoles and games keep their order and are written by each record's own to_json; gameCount is
// copied from the snapshot field, not counted from the games array.
json::Value snapshot_json(const CatalogSnapshot& snapshot) {
  json::Value consoles = json::Value::array();
  for (const ConsoleDefinition& console : snapshot.consoles) consoles.push_back(console.to_json());
  json::Value games = json::Value::array();
  for (const CatalogGame& game : snapshot.games) games.push_back(game.to_json());
  json::Value out = json::Value::object();
  out["schemaVersion"] = snapshot.schema_version;
  out["revision"] = snapshot.revision;
  out["gameCount"] = snapshot.game_count;
  out["consoles"] = std::move(consoles);
  out["games"] = std::move(games);
  return out;
}

std::string json_text(const json::Value& value) {
  auto text = json::write(value);
  // Throws instead of returning the error, so a setter given an unwritable document fails the test
  // at once.
  if (!text) throw std::runtime_error("document cannot be written: " + text.error().display());
  return std::move(*text);
}

void FakeCatalogServer::set_open(bool open) {
  std::lock_guard hold(mutex_);
  open_ = open;
}

// insert_or_assign, so accepting a token again replaces its credential; a token that is also in
// denied_ still gets 403, because authorize checks denied_ first.
void FakeCatalogServer::accept_token(const std::string& token, std::optional<json::Value> credential) {
  std::lock_guard hold(mutex_);
  accepted_.insert_or_assign(token, credential ? std::move(*credential) : valid_credential());
}

void FakeCatalogServer::deny_token(const std::string& token) {
  std::lock_guard hold(mutex_);
  denied_.insert(token);
}

// The text is stored as given and never parsed; an empty text makes /api/catalog answer 404.
void FakeCatalogServer::set_catalog(std::string snapshot_text, std::string revision) {
  std::lock_guard hold(mutex_);
  catalog_ = std::move(snapshot_text);
  revision_ = std::move(revision);
}

void FakeCatalogServer::set_catalog(const CatalogSnapshot& snapshot) {
  // The revision is taken from the snapshot itself, so the ETag always matches the revision
  // written in the document.
  set_catalog(json_text(snapshot_json(snapshot)), snapshot.revision);
}

void FakeCatalogServer::set_manifest(const std::string& game_id, std::string body) {
  std::lock_guard hold(mutex_);
  manifests_.insert_or_assign(game_id, std::move(body));
}

void FakeCatalogServer::set_manifest(const std::string& game_id, const InstallManifest& manifest) {
  set_manifest(game_id, json_text(manifest.to_json()));
}

// Appends to answers still queued for the path, so repeated calls lengthen the queue rather than
// replace it.
void FakeCatalogServer::script(const std::string& path, std::vector<CatalogAnswer> answers) {
  std::lock_guard hold(mutex_);
  auto& queue = scripts_[path];
  for (CatalogAnswer& answer : answers) queue.push_back(std::move(answer));
}

json::Value FakeCatalogServer::valid_credential() {
  json::Value credential = json::Value::object();
  credential["id"] = "7d9f1c2e-3b4a-4c5d-8e6f-708192a3b4c5";
  credential["label"] = "Credencial de teste";
  credential["createdAt"] = "2025-01-01T00:00:00Z";
  credential["expiresAt"] = nullptr;
  credential["revokedAt"] = nullptr;
  return credential;
}

// Captures `this`, so the server must outlive the handler; the bool from serve is dropped, so an
// unmatched path stays unanswered and HttpServer sends its default 404.
Handler FakeCatalogServer::handler() {
  return [this](Exchange& exchange) { serve(exchange); };
}

FakeCatalogServer::Authorization FakeCatalogServer::authorize(const RecordedRequest& request,
                                                              std::string& token) const {
  auto header = request.header("Authorization");
  // Open access applies only when no Authorization header is sent; an unknown token, or one that
  // is not a bearer token, still gets 401 on an open server.
  if (!header) return open_ ? Authorization::open : Authorization::missing;
  constexpr std::string_view kBearer = "Bearer ";
  // The prefix match is case-sensitive: "bearer abc" counts as missing.
  if (header->compare(0, kBearer.size(), kBearer) != 0) return Authorization::missing;
  token = header->substr(kBearer.size());
  if (denied_.count(token) != 0) return Authorization::denied;
  if (accepted_.count(token) != 0) return Authorization::accepted;
  return Authorization::missing;
}

bool FakeCatalogServer::serve(Exchange& exchange) {
  const RecordedRequest& request = exchange.request();
  const std::string path = request.path();
  // The length check needs at least one character between the two parts: "/api/games//manifest" is
  // 11 + 9 = 20 characters, not more, so it is not a manifest path, and "/api/games/manifest"
  // (where the parts overlap) is rejected too.
  const bool is_manifest =
      path.size() > kGames.size() + kManifest.size() && path.starts_with(kGames) && path.ends_with(kManifest);
  // Returning false lets another handler on the same HttpServer take the request.
  if (path != "/api/access" && path != "/api/catalog" && !is_manifest) return false;

  std::unique_lock hold(mutex_);
  // Scripted answers bypass authorization and are sent exactly as queued, so a test can fake any
  // status, even 401 or 403.
  if (auto script = scripts_.find(path); script != scripts_.end() && !script->second.empty()) {
    CatalogAnswer answer = std::move(script->second.front());
    script->second.pop_front();
    hold.unlock();
    exchange.respond(answer.status, answer.headers, answer.body);
    return true;
  }

  std::string token;
  const Authorization authorization = authorize(request, token);
  if (authorization == Authorization::missing) {
    hold.unlock();
    answer_json(exchange, 401, R"({"error":"unauthorized"})");
    return true;
  }
  if (authorization == Authorization::denied) {
    hold.unlock();
    answer_json(exchange, 403, R"({"error":"forbidden"})");
    return true;
  }

  if (path == "/api/access") {
    json::Value access = json::Value::object();
    if (authorization == Authorization::open) {
      access["mode"] = "local";
    } else {
      access["mode"] = "private";
      // at() finds the token here, because authorize returns accepted only for a token that is in
      // accepted_.
      access["credential"] = accepted_.at(token);
    }
    hold.unlock();
    answer_json(exchange, 200, json_text(access));
    return true;
  }

  if (path == "/api/catalog") {
    if (catalog_.empty()) {
      hold.unlock();
      answer_json(exchange, 404, R"({"error":"no catalog"})");
      return true;
    }
    // An absent header compares unequal. Only an exact match counts, so a list of tags or a W/
    // prefix gets the full 200 answer.
    if (request.header("If-None-Match") == "\"" + revision_ + "\"") {
      const std::string etag = "\"" + revision_ + "\"";
      hold.unlock();
      // respond gives the 304 a Content-Length of 0, because its body is empty.
      exchange.respond(304, {{"ETag", etag}});
      return true;
    }
    // The body and the ETag are copied under the lock, so a concurrent set_catalog cannot pair one
    // catalog's text with another's revision.
    const std::string body = catalog_;
    const std::string etag = "\"" + revision_ + "\"";
    hold.unlock();
    exchange.respond(200, {{"Content-Type", "application/json; charset=utf-8"}, {"ETag", etag}}, body);
    return true;
  }

  // For "/api/games/abc/manifest" this takes 23 - 11 - 9 = 3 characters from index 11, giving
  // "abc"; an id may contain slashes.
  const std::string game_id = path.substr(kGames.size(), path.size() - kGames.size() - kManifest.size());
  auto manifest = manifests_.find(game_id);
  if (manifest == manifests_.end()) {
    hold.unlock();
    answer_json(exchange, 404, R"({"error":"no manifest"})");
    return true;
  }
  const std::string body = manifest->second;
  hold.unlock();
  answer_json(exchange, 200, body);
  return true;
}

}  // namespace launcher::testing
