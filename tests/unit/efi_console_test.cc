// Efi_console against a fake system table: one OutputString per byte, and
// key input through ReadKeyStroke with the pending character.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "case_name.h"
#include "efi_console.h"
#include "efi_firmware.h"
#include "fake_efi_firmware.h"

namespace {

class Efi_console_test : public ::testing::Test {
protected:
  void SetUp() override {
    saved = efi_firmware;
    efi_firmware.system_table = &fw.system_table;
    efi_console.pending = 0;
  }
  void TearDown() override {
    efi_firmware = saved;
    efi_console.pending = 0;
  }

  fake_efi::Firmware fw;
  Efi_firmware saved{};
};

// Every byte is its own two-element UTF-16 string; high bytes map to U+0080..U+00FF.
TEST_F(Efi_console_test, WriteSendsOneStringPerByte) {
  EXPECT_EQ(efi_console.write("a\xe9\r\n", 4, true), 4);
  std::vector<std::u16string> expected = {u"a", u"\u00e9", u"\r", u"\n"};
  EXPECT_EQ(fw.output_strings, expected);
}

TEST_F(Efi_console_test, WriteOfNothingCallsNothing) {
  EXPECT_EQ(efi_console.write("x", 0, false), 0);
  EXPECT_TRUE(fw.output_strings.empty());
}

struct Key_case {
  const char* what;
  std::vector<fake_efi::Key_answer> keys;
  bool blocking;
  int expected;
  int read_calls;
};

// Test names and failure reports show the case's description.
void PrintTo(const Key_case& c, std::ostream* os) { *os << c.what; }

class Efi_console_keys : public Efi_console_test,
                         public ::testing::WithParamInterface<Key_case> {};

// ReadKeyStroke errors mean "no key"; keys without a character are consumed.
TEST_P(Efi_console_keys, GetChar) {
  const Key_case& c = GetParam();
  fw.keys = c.keys;
  EXPECT_EQ(efi_console.get_char(c.blocking), c.expected) << c.what;
  EXPECT_EQ(fw.read_calls, c.read_calls) << c.what;
  EXPECT_EQ(efi_console.pending, 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Efi_console_keys,
    ::testing::Values(
        Key_case{.what = "no key, not blocking: one attempt",
                 .keys = {}, .blocking = false, .expected = -1, .read_calls = 1},
        Key_case{.what = "a key", .keys = {{EFI_SUCCESS, 0, 'k'}},
                 .blocking = false, .expected = 'k', .read_calls = 1},
        Key_case{.what = "scan code only, then a character",
                 .keys = {{EFI_SUCCESS, 0x01, 0}, {EFI_SUCCESS, 0, 'a'}},
                 .blocking = false, .expected = 'a', .read_calls = 2},
        Key_case{.what = "scan code only, then nothing",
                 .keys = {{EFI_SUCCESS, 0x02, 0}},
                 .blocking = false, .expected = -1, .read_calls = 2},
        Key_case{.what = "device error counts as no key",
                 .keys = {{EFI_DEVICE_ERROR, 0, 'z'}},
                 .blocking = false, .expected = -1, .read_calls = 1},
        Key_case{.what = "blocking waits through failures",
                 .keys = {{EFI_NOT_READY, 0, 0}, {EFI_DEVICE_ERROR, 0, 0}, {EFI_SUCCESS, 0, 'x'}},
                 .blocking = true, .expected = 'x', .read_calls = 3},
        Key_case{.what = "full 16-bit characters",
                 .keys = {{EFI_SUCCESS, 0, 0x20ac}},
                 .blocking = false, .expected = 0x20ac, .read_calls = 1}),
    case_name<Key_case>);

// A pending character is answered without asking the firmware again.
TEST_F(Efi_console_test, PendingCharacterIsHandedOutOnce) {
  fw.keys = {{EFI_SUCCESS, 0, 'p'}};
  EXPECT_TRUE(efi_console.char_avail());
  EXPECT_TRUE(efi_console.char_avail());
  EXPECT_EQ(fw.read_calls, 1);
  EXPECT_EQ(efi_console.get_char(false), 'p');
  EXPECT_EQ(efi_console.get_char(false), -1);
  EXPECT_EQ(fw.read_calls, 2);
}

// The UART operations that mean nothing for the firmware console.
TEST_F(Efi_console_test, DeviceOperationsAreInert) {
  Mmio_regs regs(0x1000, 0);
  EXPECT_TRUE(efi_console.start_device(&regs));
  EXPECT_EQ(efi_console.regs, nullptr);
  EXPECT_TRUE(efi_console.change_mode(1, 9600));
  EXPECT_FALSE(efi_console.enable_rx_irq(true));
  efi_console.shutdown();
  efi_console.reserved();
  EXPECT_TRUE(fw.output_strings.empty());
  EXPECT_EQ(fw.read_calls, 0);
}

}  // namespace
