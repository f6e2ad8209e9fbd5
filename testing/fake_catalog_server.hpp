// The catalog server as the launcher sees it, mounted on an HttpServer:
//   GET /api/access                  {"mode":"private","credential":{...}} for a
//                                    known token, {"mode":"local"} without one
//                                    when the server is open
//   GET /api/catalog                 the current snapshot, or 304 when
//                                    If-None-Match carries its quoted revision
//   GET /api/games/<id>/manifest     the game's manifest, 404 for an unknown id
// Every path answers 401 without an acceptable token (unless the server is
// open and no token was sent), 403 for a token it was told to deny. Paths may
// also be scripted: the next answers for a path are served as given, before
// the rules above.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/install_model.hpp"
#include "records/model.hpp"
#include "support/json.hpp"
#include "testing/http_server.hpp"

namespace launcher::testing {

// A snapshot as the server writes it (the launcher itself never writes one).
json::Value snapshot_json(const CatalogSnapshot& snapshot);
// The compact text of a document; throws when it cannot be written.
std::string json_text(const json::Value& value);

struct CatalogAnswer {
  int status = 200;
  Fields headers;
  std::string body;
};

class FakeCatalogServer {
 public:
  // Requests without a token are served (the access check says "local").
  void set_open(bool open);
  // `token` is accepted; the access check confirms `credential` (an
  // AccessCredential object; a valid one when absent).
  void accept_token(const std::string& token, std::optional<json::Value> credential = std::nullopt);
  // `token` is answered with 403.
  void deny_token(const std::string& token);

  // The snapshot served from now on, with the revision it carries (what
  // If-None-Match is compared with).
  void set_catalog(std::string snapshot_text, std::string revision);
  // Serves the snapshot with its own revision.
  void set_catalog(const CatalogSnapshot& snapshot);
  void set_manifest(const std::string& game_id, std::string body);
  void set_manifest(const std::string& game_id, const InstallManifest& manifest);

  // The next requests for `path` (without the query) get these answers, in
  // order, before any rule.
  void script(const std::string& path, std::vector<CatalogAnswer> answers);

  // A valid credential record for the access answer.
  static json::Value valid_credential();

  // Answers the paths above and returns true; leaves others alone.
  bool serve(Exchange& exchange);
  Handler handler();

 private:
  enum class Authorization { accepted, open, missing, denied };
  Authorization authorize(const RecordedRequest& request, std::string& token) const;

  mutable std::mutex mutex_;
  bool open_ = false;
  std::map<std::string, json::Value> accepted_;
  std::set<std::string> denied_;
  std::string catalog_;
  std::string revision_;
  std::map<std::string, std::string> manifests_;
  std::map<std::string, std::deque<CatalogAnswer>> scripts_;
};

}  // namespace launcher::testing
