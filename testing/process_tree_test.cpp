#include "testing/process_tree.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "support/spawn.hpp"
#include "testing/eventually.hpp"

namespace launcher::testing {
namespace {

using namespace std::chrono_literals;

// A shell whose subshell runs a reader of the shell's standard input: a
// child and a grandchild, which end once that input is closed.
SpawnedChild start_tree() {
  SpawnRequest request;
  request.program = "/bin/sh";
  // An asynchronous list reads /dev/null unless told otherwise.
  request.args = {"-c", "exec 3<&0; (cat <&3; :) & wait"};
  request.stdin_stream = ChildStream::pipe;
  auto child = spawn_child(request);
  EXPECT_TRUE(child);
  return std::move(*child);
}

TEST(ProcessTree, HoldsEveryDescendantUntilEachHasEnded) {
  SpawnedChild shell = start_tree();
  std::vector<fs::UniqueFd> tree;
  ASSERT_TRUE(eventually([&] {
    tree = descendants_of(shell.pid);
    return tree.size() == 2;
  }));
  EXPECT_EQ(children_of(shell.pid).size(), 1u);
  for (const auto& process : tree) EXPECT_FALSE(has_ended(process));
  EXPECT_FALSE(all_ended(tree, 0s));

  shell.stdin_pipe.reset();
  EXPECT_TRUE(all_ended(tree, 60s));
  for (const auto& process : tree) EXPECT_TRUE(has_ended(process));
  int status = 0;
  ASSERT_EQ(::waitpid(shell.pid, &status, 0), shell.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(descendants_of(shell.pid).empty());
}

}  // namespace
}  // namespace launcher::testing
