/*
 * Keeps scripted answers keyed by an (item, field) pair under a mutex. `serve` splits the rest of
 * the path after /metadata/ at its first slash and looks the pair up, falling back to 200 with
 * "{}".
 */
#include "testing/fake_metadata_service.hpp"

#include <string_view>

namespace launcher::testing {

void FakeMetadataService::set_result(const std::string& item, const std::string& field,
                                     const std::string& result_json) {
  // result_json is pasted in unchecked; invalid JSON text gives an invalid body.
  set_answer(item, field, 200, "{\"result\":" + result_json + "}");
}

void FakeMetadataService::set_answer(const std::string& item, const std::string& field, int status,
                                     std::string body) {
  std::lock_guard lock(mutex_);
  // A later answer for the same item and field replaces the earlier one.
  answers_.insert_or_assign({item, field}, Answer{status, std::move(body)});
}

Handler FakeMetadataService::handler() {
  return [this](Exchange& exchange) { serve(exchange); };
}

bool FakeMetadataService::serve(Exchange& exchange) {
  constexpr std::string_view kPrefix = "/metadata/";
  const std::string path = exchange.request().path();
  if (std::string_view(path).substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string rest = path.substr(kPrefix.size());
  // Only the first slash splits, so "/metadata/a/b/c" looks up item "a" and field "b/c"; a path
  // with no slash after the prefix gets the default answer.
  const std::size_t slash = rest.find('/');
  Answer answer{200, "{}"};
  if (slash != std::string::npos) {
    std::lock_guard lock(mutex_);
    if (auto found = answers_.find({rest.substr(0, slash), rest.substr(slash + 1)}); found != answers_.end())
      answer = found->second;
  }
  exchange.respond(answer.status, {{"Content-Type", "application/json"}}, answer.body);
  return true;
}

}  // namespace launcher::testing
