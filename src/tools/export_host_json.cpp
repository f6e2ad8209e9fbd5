// Writes what the host exports for the front end's tests as JSON to the path
// given: the command table with a sample of every result record under
// "records" (the contract tests), or the page policy with the window grants
// (the browser tests).
//
//   export-host-json commands <path>
//   export-host-json policy <path>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>

#include "host/command_table.hpp"
#include "host/security_policy.hpp"
#include "src/result_records.hpp"

namespace {

constexpr const char* kUsage = "usage: export-host-json commands|policy <path>\n";

int write_replacing(const std::filesystem::path& target, const std::string& text) {
  // Replaced in one step, so a reader never sees half a file.
  std::filesystem::path partial = target;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    out.close();
    if (!out) {
      std::cerr << "export-host-json: cannot write " << partial << "\n";
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, target, error);
  if (error) {
    std::cerr << "export-host-json: cannot replace " << target << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string_view what = argv[1];
  launcher::json::Value value;
  if (what == "commands") {
    value = launcher::command_table_json();
    value["records"] = launcher::result_record_samples();
  } else if (what == "policy") {
    value = launcher::policy_json();
  } else {
    std::cerr << kUsage;
    return 2;
  }
  auto text = launcher::json::write(value);
  if (!text) {
    std::cerr << "export-host-json: the " << what << " cannot be written as JSON\n";
    return 1;
  }
  return write_replacing(argv[2], *text);
}
