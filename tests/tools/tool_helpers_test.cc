// The tool's shared helpers: work spread over threads, and the programs it
// runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "image_parallel.h"

namespace {

using kickstage::run_on_threads;

// Every item runs exactly once, whatever the number of threads (more
// threads than items included).
TEST(Run_on_threads, EveryItemOnce) {
  for (unsigned threads : {1u, 3u, 64u}) {
    std::vector<std::atomic<int>> runs(20);
    run_on_threads(runs.size(), threads, [&](size_t k, const std::atomic<bool>&) { ++runs[k]; });
    for (size_t k = 0; k < runs.size(); ++k)
      EXPECT_EQ(runs[k], 1) << "item " << k << ", " << threads << " threads";
  }
}

// No items: nothing runs, nothing fails.
TEST(Run_on_threads, NoItems) {
  bool ran = false;
  run_on_threads(0, 4, [&](size_t, const std::atomic<bool>&) { ran = true; });
  EXPECT_FALSE(ran);
}

// A failure reaches the caller; the items still running see stop, and no
// item starts after it. On one thread the order is fixed: item 2 fails,
// items 3 and on never run.
TEST(Run_on_threads, FirstFailureRethrownNoLaterItemStarts) {
  std::vector<size_t> ran;
  EXPECT_THROW(run_on_threads(6, 1,
                              [&](size_t k, const std::atomic<bool>&) {
                                ran.push_back(k);
                                if (k == 2)
                                  throw std::runtime_error("item 2");
                              }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<size_t>{0, 1, 2}));

  // Item 0 waits until the failure of item 1 has set stop.
  std::atomic<bool> saw_stop{false};
  try {
    run_on_threads(2, 2, [&](size_t k, const std::atomic<bool>& stop) {
      if (k == 1)
        throw std::runtime_error("item 1");
      while (!stop) {
      }
      saw_stop = true;
    });
    ADD_FAILURE() << "no failure reached the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 1");
  }
  EXPECT_TRUE(saw_stop);
}

using kickstage::Program_result;
using kickstage::run_program;

Program_result shell(const std::string& script, const std::vector<std::string>& env = {}) {
  return run_program({.argv = {"sh", "-c", script}, .package = "dash", .env = env});
}

// Output and errors come back apart, with the exit status, also when the
// errors fill the pipe long before the output ends.
TEST(Run_program, OutputErrorsAndStatus) {
  Program_result r = shell("head -c 300000 /dev/zero | tr '\\0' e >&2; echo out; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.errors, std::string(300000, 'e'));
}

// Variables are set for the child only, replacing the tool's; its input is
// empty.
TEST(Run_program, EnvironmentAndInput) {
  setenv("KICKSTAGE_TEST_VALUE", "tool", 1);
  Program_result r = shell("echo $KICKSTAGE_TEST_VALUE $KICKSTAGE_TEST_NEW; cat",
                           {"KICKSTAGE_TEST_VALUE=child", "KICKSTAGE_TEST_NEW=new"});
  EXPECT_EQ(r.output, "child new\n");
  EXPECT_STREQ(getenv("KICKSTAGE_TEST_VALUE"), "tool");
  unsetenv("KICKSTAGE_TEST_VALUE");
}

// A child ended by a signal: 128 + the signal, as a shell says.
TEST(Run_program, EndedBySignal) {
  EXPECT_EQ(shell("kill -TERM $$").status, 128 + SIGTERM);
}

// A program that is not there: status 127, and the message names the
// package that brings it.
TEST(Run_program, MissingProgramNamesItsPackage) {
  Program_result r = run_program({.argv = {"kickstage-no-such-program"}, .package = "no-such-package"});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.errors,
            "kickstage: error: cannot run kickstage-no-such-program: No such file or directory "
            "(Debian package no-such-package)\n");
}

}  // namespace
