// The console path: bytes reach the device one call each, "\n" as "\r\n",
// standard output hands text on per line, and the three ways of ending.
#include <gtest/gtest.h>

#include <errno.h>

#include "console.h"
#include "isolate.h"
#include "kassert.h"
#include "test_text.h"

using host::End;
using host::run_isolated;

namespace {

TEST(Console, LineFeedBecomesCarriageReturnLineFeed) {
  auto r = run_isolated([] { puts("a\nb"); });
  EXPECT_EQ(r.end, End::Returned);
  EXPECT_EQ(r.console, "a\r\nb\r\n");
}

TEST(Console, TextWithoutLineEndStaysBuffered) {
  auto r = run_isolated([] {
    printf("partial");
    host::child_report(console_device() ? "device" : "none");
    // Leave without flushing: the text must not have reached the device.
    _exit(0);
  });
  EXPECT_EQ(r.console, "");
}

TEST(Console, WriteRejectsOtherDescriptors) {
  auto r = run_isolated([] {
    for (int fd : {0, 3}) {
      errno = 0;
      long n = console_write(fd, "x", 1);
      host::child_report(std::to_string(n) + "/" + std::to_string(errno) + " ");
    }
    set_console_device(nullptr);
    host::child_report(std::to_string(console_write(7, "xyz", 3)));
  });
  EXPECT_EQ(r.report, "-1/9 -1/9 3");
  EXPECT_EQ(r.console, "");
}

TEST(Console, GetcharWithoutDeviceReturnsAtOnce) {
  auto r = run_isolated([] {
    set_console_device(nullptr);
    host::child_report(std::to_string(console_getchar()));
  });
  EXPECT_EQ(r.report, "-1");
}

TEST(Console, PanicPrintsMessagePromptAndReboots) {
  host::Isolate_options o;
  o.keys = "k";
  o.endless_keys = false;
  auto r = run_isolated([] { panic("No KIP found!"); }, o);
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console, "No KIP found!\r\n" + Reboot_prompt);
}

TEST(Console, PanicWaitsForKey) {
  host::Isolate_options o;
  o.endless_keys = false;
  auto r = run_isolated([] { panic("stop"); }, o);
  EXPECT_EQ(r.end, End::Key_wait);
  EXPECT_EQ(r.console, "stop\r\n\r\n\x1b[1mKey press reboots...\x1b[m\r\n");
}

TEST(Console, AssertionReport) {
  auto r = run_isolated([] {
    kassert_at(1 > 2, "src/startup", 824, "void startup(const char*)");
  });
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console,
            "src/startup:824: void startup(const char*): Assertion `1 > 2' failed.\r\n"
            "Assertion\r\n" + Reboot_prompt);
}

// Every assertion names its source path relative to the project and without
// the file's extension, as the fixed reports do ("src/startup").
TEST(Console, AssertionNamesFileRelativeToProjectWithoutExtension) {
  auto r = run_isolated([] { kassert(false); });
  EXPECT_EQ(r.console.rfind("tests/unit/console_test:", 0), 0u) << r.console;
}

TEST(Console, NoDeviceStopsWithoutWaiting) {
  host::Isolate_options o;
  o.endless_keys = false;
  auto r = run_isolated([] {
    set_console_device(nullptr);
    panic("silent");
  }, o);
  EXPECT_EQ(r.end, End::Halted);
  EXPECT_EQ(r.console, "");
}

}  // namespace
