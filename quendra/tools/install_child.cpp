// Installs one package, for the test that kills an installation part way:
// `<child> <package file> <install folder> <executable name>`. It asks to be
// traced and stops itself once the package is in memory, so the tracing test
// counts only the system calls of the installation.
#include <sys/ptrace.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "quendra/updater.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <package> <install folder> <executable>\n", argv[0]);
    return 64;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> package((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) return 65;

  quendra::Update update{.extract_path = argv[2],
                         .executable = argv[3],
                         .download_url = launcher::url::parse("https://updates.invalid/p").value()};
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 66;
  std::raise(SIGSTOP);
  auto installed = update.install_inner(package);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().display().c_str());
    return 1;
  }
  return 0;
}
