// The TCG2 protocol as the loader drives it, against a fake protocol: the
// event record handed to HashLogExtendEvent, the digest taken from the log's
// last record as the firmware wrote it, TPM2_PCR_Read through SubmitCommand,
// and failures passed on with the firmware's or the TPM's status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_tcg2.h"
#include "phys.h"

namespace {

struct Fake {
  EFI_STATUS extend_status = EFI_SUCCESS, log_status = EFI_SUCCESS, submit_status = EFI_SUCCESS;
  // What the loader handed over.
  UINT64 flags = 99, size = 0;
  EFI_PHYSICAL_ADDRESS data = 0;
  std::vector<uint8_t> event, command;
  // The log record of the last event: PCR, type, digests, event size.
  std::vector<uint8_t> last_record;
  BOOLEAN truncated = 0;
  std::vector<uint8_t> response;
};
Fake fake;

EFI_STATUS EFIAPI hash_log_extend(Efi_tcg2_protocol*, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                  Efi_tcg2_event* event) {
  fake.flags = flags;
  fake.data = data;
  fake.size = size;
  auto* bytes = reinterpret_cast<const uint8_t*>(event);
  fake.event.assign(bytes, bytes + event->Size);
  return fake.extend_status;
}

EFI_STATUS EFIAPI get_event_log(Efi_tcg2_protocol*, UINT32 format, EFI_PHYSICAL_ADDRESS* location,
                                EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated) {
  if (format != Efi_tcg2_event_log_format_tcg_2)
    return EFI_INVALID_PARAMETER;
  // The firmware's memory is the test's: its physical addresses as the door gives them.
  *location = loader_to_phys(fake.last_record.data());
  *last = loader_to_phys(fake.last_record.data());
  *truncated = fake.truncated;
  return fake.log_status;
}

EFI_STATUS EFIAPI submit_command(Efi_tcg2_protocol*, UINT32 in_size, UINT8* in, UINT32 out_size, UINT8* out) {
  fake.command.assign(in, in + in_size);
  memset(out, 0, out_size);
  memcpy(out, fake.response.data(), std::min<size_t>(out_size, fake.response.size()));
  return fake.submit_status;
}

void le(std::vector<uint8_t>& v, uint64_t x, unsigned width) {
  for (unsigned i = 0; i < width; ++i)
    v.push_back(uint8_t(x >> (8 * i)));
}
void be(std::vector<uint8_t>& v, uint64_t x, unsigned width) {
  for (unsigned i = width; i-- > 0;)
    v.push_back(uint8_t(x >> (8 * i)));
}

// A TCG_PCR_EVENT2 record with one digest per (algorithm, size, fill byte).
std::vector<uint8_t> record(uint32_t pcr, std::vector<std::tuple<uint16_t, unsigned, uint8_t>> digests) {
  std::vector<uint8_t> r;
  le(r, pcr, 4);
  le(r, 0xd, 4);
  le(r, digests.size(), 4);
  for (auto [alg, size, fill] : digests) {
    le(r, alg, 2);
    r.insert(r.end(), size, fill);
  }
  le(r, 3, 4);
  r.insert(r.end(), {'a', 'b', 'c'});
  return r;
}

// The TPM's answer to TPM2_PCR_Read of PCR 9 in bank alg: digests digests
// of size bytes each (none: the TPM has no such bank).
std::vector<uint8_t> pcr_read_response(uint32_t rc, uint8_t fill, uint16_t alg = 0x000b, unsigned size = 32,
                                       unsigned digests = 1) {
  std::vector<uint8_t> r;
  be(r, 0x8001, 2);
  be(r, 30 + digests * size, 4);
  be(r, rc, 4);
  be(r, 17, 4);  // update counter
  be(r, 1, 4);
  be(r, alg, 2);
  r.insert(r.end(), {3, 0x00, 0x02, 0x00});
  be(r, digests, 4);
  for (unsigned i = 0; i < digests; ++i) {
    be(r, size, 2);
    r.insert(r.end(), size, fill);
  }
  return r;
}

class Efi_tcg2_test : public ::testing::Test {
protected:
  void SetUp() override {
    fake = Fake{};
    protocol.HashLogExtendEvent = hash_log_extend;
    protocol.GetEventLog = get_event_log;
    protocol.SubmitCommand = submit_command;
  }
  Efi_tcg2_protocol protocol{};
};

// The event: size, header of version 1 with the PCR and type, the text
// without its terminator; the data handed over by address and length.
TEST_F(Efi_tcg2_test, EventRecordAndDigestFromTheLog) {
  fake.last_record = record(9, {{hw::Tpm_alg_sha1, 20, 0x11}, {hw::Tpm_alg_sha256, 32, 0x22}});
  static const char data[] = "module bytes";
  hw::Tpm_result r = efi_tcg2_hash_log_extend(&protocol, 9, 0xd, reinterpret_cast<uintptr_t>(data), 12,
                                              "kickstage module 0 k: k");
  ASSERT_EQ(r.status, hw::Tpm_result::Ok);
  EXPECT_EQ(fake.flags, 0u);
  EXPECT_EQ(fake.data, reinterpret_cast<uintptr_t>(data));
  EXPECT_EQ(fake.size, 12u);
  std::vector<uint8_t> want;
  le(want, 18 + 23, 4);
  le(want, 14, 4);
  le(want, 1, 2);
  le(want, 9, 4);
  le(want, 0xd, 4);
  for (char c : std::string("kickstage module 0 k: k"))
    want.push_back(uint8_t(c));
  EXPECT_EQ(fake.event, want);
  // SHA-256 is taken where the record has it, whatever comes first.
  EXPECT_EQ(r.digest.alg, hw::Tpm_alg_sha256);
  ASSERT_EQ(r.digest.size, 32u);
  EXPECT_EQ(std::vector<uint8_t>(r.digest.bytes, r.digest.bytes + 32), std::vector<uint8_t>(32, 0x22));
}

// The digest as the log records it: the first bank when there is no
// SHA-256; none from a record of another PCR, an algorithm of unknown size
// in front, or a truncated log.
TEST_F(Efi_tcg2_test, DigestOfTheLogsLastRecord) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    bool truncated;
    hw::Tpm_result::Status status;
    uint16_t alg;
  } cases[] = {
      {"sha384 only", record(9, {{hw::Tpm_alg_sha384, 48, 0x33}}), false, hw::Tpm_result::Ok, hw::Tpm_alg_sha384},
      {"sha1 then unknown", record(9, {{hw::Tpm_alg_sha1, 20, 0x11}, {0x99, 8, 0}}), false, hw::Tpm_result::Ok,
       hw::Tpm_alg_sha1},
      {"unknown first", record(9, {{0x99, 8, 0}, {hw::Tpm_alg_sha256, 32, 0}}), false, hw::Tpm_result::No_digest, 0},
      {"other PCR", record(8, {{hw::Tpm_alg_sha256, 32, 0}}), false, hw::Tpm_result::No_digest, 0},
      {"truncated", record(9, {{hw::Tpm_alg_sha256, 32, 0}}), true, hw::Tpm_result::No_digest, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fake.last_record = k.record;
    fake.truncated = k.truncated;
    hw::Tpm_result r = efi_tcg2_hash_log_extend(&protocol, 9, 0xd, 0x1000, 0, "x");
    EXPECT_EQ(r.status, k.status);
    if (k.status == hw::Tpm_result::Ok) {
      EXPECT_EQ(r.digest.alg, k.alg);
    }
  }
}

// A failing HashLogExtendEvent or GetEventLog: Failed with its status.
TEST_F(Efi_tcg2_test, FailuresCarryTheFirmwareStatus) {
  fake.last_record = record(9, {{hw::Tpm_alg_sha256, 32, 0}});
  fake.extend_status = EFI_DEVICE_ERROR;
  hw::Tpm_result r = efi_tcg2_hash_log_extend(&protocol, 9, 0xd, 0x1000, 0, "x");
  EXPECT_EQ(r.status, hw::Tpm_result::Failed);
  EXPECT_EQ(r.firmware_status, uint64_t(EFI_DEVICE_ERROR));
  fake.extend_status = EFI_SUCCESS;
  fake.log_status = EFI_UNSUPPORTED;
  r = efi_tcg2_hash_log_extend(&protocol, 9, 0xd, 0x1000, 0, "x");
  EXPECT_EQ(r.status, hw::Tpm_result::Failed);
  EXPECT_EQ(r.firmware_status, uint64_t(EFI_UNSUPPORTED));
}

// TPM2_PCR_Read of the SHA-256 bank: the command's bytes, the value from the
// response; the TPM's response code when it refuses; the firmware's status
// when SubmitCommand fails.
TEST_F(Efi_tcg2_test, PcrReadThroughSubmitCommand) {
  fake.response = pcr_read_response(0, 0x5c);
  hw::Tpm_result r = efi_tcg2_read_pcr(&protocol, 9, hw::Tpm_alg_sha256);
  std::vector<uint8_t> want;
  be(want, 0x8001, 2);
  be(want, 20, 4);
  be(want, 0x17e, 4);
  be(want, 1, 4);
  be(want, 0x000b, 2);
  want.insert(want.end(), {3, 0x00, 0x02, 0x00});
  EXPECT_EQ(fake.command, want);
  ASSERT_EQ(r.status, hw::Tpm_result::Ok);
  EXPECT_EQ(r.digest.alg, hw::Tpm_alg_sha256);
  EXPECT_EQ(std::vector<uint8_t>(r.digest.bytes, r.digest.bytes + 32), std::vector<uint8_t>(32, 0x5c));

  fake.response = pcr_read_response(0x18b, 0);
  r = efi_tcg2_read_pcr(&protocol, 9, hw::Tpm_alg_sha256);
  EXPECT_EQ(r.status, hw::Tpm_result::Failed);
  EXPECT_EQ(r.firmware_status, 0x18bu);

  fake.submit_status = EFI_BUFFER_TOO_SMALL;
  r = efi_tcg2_read_pcr(&protocol, 9, hw::Tpm_alg_sha256);
  EXPECT_EQ(r.status, hw::Tpm_result::Failed);
  EXPECT_EQ(r.firmware_status, uint64_t(EFI_BUFFER_TOO_SMALL));
}

// Any bank: the command names it, the digest has its size; a TPM without the
// bank answers with no digest, and an answer of another size is no digest
// of it.
TEST_F(Efi_tcg2_test, PcrReadOfOtherBanks) {
  struct {
    const char* what;
    uint16_t asked;
    std::vector<uint8_t> response;
    hw::Tpm_result::Status status;
    unsigned size;
  } cases[] = {
      {"SHA-1", hw::Tpm_alg_sha1, pcr_read_response(0, 0x11, 0x0004, 20), hw::Tpm_result::Ok, 20},
      {"SHA-384", hw::Tpm_alg_sha384, pcr_read_response(0, 0x38, 0x000c, 48), hw::Tpm_result::Ok, 48},
      {"SHA-512", hw::Tpm_alg_sha512, pcr_read_response(0, 0x51, 0x000d, 64), hw::Tpm_result::Ok, 64},
      {"no SHA-256 bank", hw::Tpm_alg_sha256, pcr_read_response(0, 0, 0x000b, 32, 0), hw::Tpm_result::No_digest, 0},
      {"SHA-1 asked, SHA-256 sized", hw::Tpm_alg_sha1, pcr_read_response(0, 0x22, 0x0004, 32),
       hw::Tpm_result::No_digest, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.response = c.response;
    hw::Tpm_result r = efi_tcg2_read_pcr(&protocol, 9, c.asked);
    ASSERT_EQ(fake.command.size(), 20u);
    EXPECT_EQ(fake.command[14] << 8 | fake.command[15], c.asked);
    ASSERT_EQ(r.status, c.status);
    if (c.status == hw::Tpm_result::Ok) {
      EXPECT_EQ(r.digest.alg, c.asked);
      EXPECT_EQ(r.digest.size, c.size);
      EXPECT_EQ(std::vector<uint8_t>(r.digest.bytes, r.digest.bytes + c.size),
                std::vector<uint8_t>(c.size, c.response.back()));
    }
  }
}

}  // namespace
