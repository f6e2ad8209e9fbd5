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
// child and a grandchild, which end once that input is closed. An
// asynchronous list reads /dev/null unless told otherwise.
SpawnedChild start_tree() {
  return start_shell_on_input("exec 3<&0; (cat <&3; :) & wait");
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
