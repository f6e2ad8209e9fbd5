// The metadata service of a file archive, as the mirror lookup reads it:
// GET /metadata/<item>/<field> answers a JSON object whose member "result"
// holds the field's value. Answers are scripted per item and field; a field
// nobody scripted answers 200 with "{}", as the real service does.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "testing/http_server.hpp"

namespace launcher::testing {

class FakeMetadataService {
 public:
  // Answers 200 with {"result": <result_json>} (the JSON text is used as is).
  void set_result(const std::string& item, const std::string& field, const std::string& result_json);
  // Answers with exactly this status and body, as application/json.
  void set_answer(const std::string& item, const std::string& field, int status, std::string body);

  // Answers every path under /metadata/ and returns true; leaves others alone.
  bool serve(Exchange& exchange);
  Handler handler();

 private:
  struct Answer {
    int status;
    std::string body;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Answer> answers_;
};

}  // namespace launcher::testing
