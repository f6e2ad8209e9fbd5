// Writes the command table as JSON to the path given, for the front end's
// contract tests: export-command-table <path>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "host/command_table.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: export-command-table <path>\n";
    return 2;
  }
  auto text = launcher::json::write(launcher::command_table_json());
  if (!text) {
    std::cerr << "export-command-table: the table cannot be written as JSON\n";
    return 1;
  }
  // Replaced in one step, so a reader never sees half a table.
  const std::filesystem::path target = argv[1];
  std::filesystem::path partial = target;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << *text << '\n';
    out.close();
    if (!out) {
      std::cerr << "export-command-table: cannot write " << partial << "\n";
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, target, error);
  if (error) {
    std::cerr << "export-command-table: cannot replace " << target << "\n";
    return 1;
  }
  return 0;
}
