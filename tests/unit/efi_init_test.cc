// efi_init against a fake system table: the record, the banner, the firmware
// console as console device and the ACPI root pointer.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "case_name.h"
#include "console.h"
#include "efi_console.h"
#include "efi_firmware.h"
#include "fake_efi_firmware.h"
#include "isolate.h"
#include "platform_if.h"

namespace {

const EFI_GUID acpi20 = ACPI_20_TABLE_GUID;
const EFI_GUID acpi10 = ACPI_TABLE_GUID;
const EFI_GUID smbios = SMBIOS_TABLE_GUID;

int rsdp20, rsdp10, smbios_table;  // their addresses stand for the tables

class Efi_init_test : public ::testing::Test {
protected:
  void SetUp() override {
    saved_firmware = efi_firmware;
    saved_console = console_device();
  }
  void TearDown() override {
    efi_firmware = saved_firmware;
    set_console_device(saved_console);
  }

  fake_efi::Firmware fw;
  Efi_firmware record{};
  Efi_firmware saved_firmware{};
  Uart* saved_console = nullptr;
  EFI_HANDLE image = reinterpret_cast<EFI_HANDLE>(0x1234);
};

// The banner as the firmware console shows it: one OutputString call with
// the bytes gnu-efi's Print wrote for "EFI Uq::Kickstage\n\r".
const std::u16string banner = u"EFI Uq::Kickstage\r\n\r";

// The record gets the firmware's handle and table; the banner goes out in one
// OutputString call, not byte by byte through the console device; the
// firmware console becomes the console device.
TEST_F(Efi_init_test, RecordsFirmwareAndPrintsBanner) {
  fw.add_table(acpi20, &rsdp20);
  efi_init(&record, image, &fw.system_table);
  EXPECT_EQ(record.image_handle, image);
  EXPECT_EQ(record.system_table, &fw.system_table);
  EXPECT_EQ(fw.output_strings, std::vector<std::u16string>{banner});
  EXPECT_EQ(console_device(), &efi_console);
}

struct Rsdp_case {
  const char* what;
  std::vector<std::pair<EFI_GUID, void*>> tables;
  void* expected;
  bool message;
};

// Test names and failure reports show the case's description.
void PrintTo(const Rsdp_case& c, std::ostream* os) { *os << c.what; }

class Efi_init_rsdp : public Efi_init_test, public ::testing::WithParamInterface<Rsdp_case> {};

// ACPI 2.0 first, then 1.0; neither gives rsdp 0 and the message.
TEST_P(Efi_init_rsdp, LooksUpRootPointer) {
  const Rsdp_case& c = GetParam();
  for (auto& [guid, table] : c.tables)
    fw.add_table(guid, table);
  record.rsdp = 0xdead;
  efi_init(&record, image, &fw.system_table);
  EXPECT_EQ(record.rsdp, reinterpret_cast<uint64_t>(c.expected)) << c.what;
  std::vector<std::u16string> expected = {banner};
  if (c.message)
    expected.push_back(u"No RSDP found in EFI system table\r\n\r");
  EXPECT_EQ(fw.output_strings, expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Efi_init_rsdp,
    ::testing::Values(
        Rsdp_case{.what = "both tables: the ACPI 2.0 one",
                  .tables = {{acpi10, &rsdp10}, {smbios, &smbios_table}, {acpi20, &rsdp20}},
                  .expected = &rsdp20, .message = false},
        Rsdp_case{.what = "only ACPI 1.0",
                  .tables = {{smbios, &smbios_table}, {acpi10, &rsdp10}},
                  .expected = &rsdp10, .message = false},
        Rsdp_case{.what = "other tables only",
                  .tables = {{smbios, &smbios_table}},
                  .expected = nullptr, .message = true},
        Rsdp_case{.what = "empty configuration table",
                  .tables = {},
                  .expected = nullptr, .message = true}),
    case_name<Rsdp_case>);

// Loader output after efi_init reaches ConOut byte by byte, "\n" as "\r\n".
TEST_F(Efi_init_test, ConsoleOutputGoesToConOut) {
  efi_init(&efi_firmware, image, &fw.system_table);
  fw.output_strings.clear();  // the banner and the RSDP message
  EXPECT_EQ(console_write(1, "ok\n", 3), 3);
  std::vector<std::u16string> expected = {u"o", u"k", u"\r", u"\n"};
  EXPECT_EQ(fw.output_strings, expected);
}

// Once the platform is chosen, the board UART replaces the firmware console.
TEST(Efi_init_platform, BoardUartTakesOverFromConOut) {
  host::Isolate_options options;
  options.mmio_read = [](uint64_t addr, unsigned) -> uint64_t {
    if (addr == 0x401c8008)
      return 0x1000;  // LINSR: initialisation mode
    if (addr == 0x401c8014)
      return 2;  // UARTSR: transmission completed
    return 0;
  };
  host::Isolate_result result = host::run_isolated(
      [] {
        fake_efi::Firmware fw;
        efi_init(&efi_firmware, reinterpret_cast<EFI_HANDLE>(1), &fw.system_table);
        size_t firmware_texts = fw.output_strings.size();  // banner, RSDP message
        console_write(1, "a", 1);
        find_platform();
        console_write(1, "b", 1);
        std::string seen;
        for (size_t i = firmware_texts; i < fw.output_strings.size(); ++i)
          seen += char(fw.output_strings[i][0]);
        host::child_report(seen);
      },
      options);
  ASSERT_EQ(result.end, host::End::Returned) << host::end_name(result.end);
  EXPECT_EQ(result.report, "a");
  // "b" went to the UART's transmit register (BDRL).
  bool sent_b = false;
  for (const host::Mmio_access& a : result.mmio)
    if (a.write && a.addr == 0x401c8038 && a.value == 'b')
      sent_b = true;
  EXPECT_TRUE(sent_b);
}

}  // namespace
