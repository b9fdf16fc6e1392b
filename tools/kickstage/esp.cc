// kickstage esp: writes an EFI system partition image, a FAT file system
// holding the loader image as EFI/BOOT/BOOTAA64.EFI, ready to be copied
// onto an SD card or a partition. "kickstage qemu" boots the same image.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "esp_card.h"
#include "esp_image.h"
#include "image_error.h"
#include "image_file.h"
#include "image_output_check.h"
#include "image_pe.h"
#include "image_reader.h"
#include "cmdline.h"
#include "subcommands.h"

namespace kickstage {
namespace {

// Firmware starts a sound PE image whole in the file; the bare loader it
// starts stops at once.
void refuse_unbootable(const Input_file& file) {
  // The order matters: the bounds check works on the headers parse_pe has read, so parsing comes
  // first.
  Byte_view view(file.mapped(), file.size());
  Pe_image pe = parse_pe(view, file.path());
  check_pe_inside_file(view, pe, file.path());
  refuse_bare_loader(view, file.path());
}

}  // namespace

// Only declares the subcommand and its options; the work is in the callback, which CLI11 runs once
// parsing has filled Args.
void add_esp_command(CLI::App& app) {
  struct Args {
    std::string image, output, size;
    bool shell = false, card = false;
  };
  // The options refer to members of Args and the callback runs after this function has returned,
  // so the callback's copy of the shared pointer keeps them alive.
  auto a = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand(
      "esp", "Write an EFI system partition image (FAT) that boots a packed image.");
  cmd->footer(
      "The FAT file system holds IMAGE as EFI/BOOT/BOOTAA64.EFI, the file UEFI firmware starts\n"
      "from removable media by itself. Copy it into a partition as it is, e.g.\n"
      "  dd if=esp.img of=/dev/sdX1 bs=1M conv=fsync\n"
      "With --card the output is a whole card instead: an MBR with the FAT file system as its\n"
      "one partition at 16 MiB (the space before it stays free for the board's boot ROM and\n"
      "firmware images), in a power-of-two size. It replaces the whole card (the first 16 MiB\n"
      "too: write the board's firmware after it, keeping the MBR):\n"
      "  dd if=card.img of=/dev/sdX bs=1M conv=fsync\n"
      "The default size leaves room for the file system, at least 16 MiB. With --shell there is\n"
      "no boot file: firmware that offers the UEFI Shell (edk2) falls back to it, and the shell\n"
      "runs startup.nsh, which starts fs0:\\EFI\\kickstage\\kickstage.efi.");
  cmd->add_option("IMAGE", a->image, "The packed boot image")->required();
  cmd->add_option("-o,--output", a->output, "The FAT image to write")->required();
  cmd->add_option("--size", a->size, "Size of the FAT image in bytes (K, M and G suffixes)");
  cmd->add_flag("--shell", a->shell,
                "No boot file: IMAGE as EFI/kickstage/kickstage.efi, started by the UEFI Shell's startup.nsh");
  cmd->add_flag("--card", a->card,
                "Write a whole card image: an MBR and the FAT image as its partition at 16 MiB");
  cmd->callback([a] {
    // Comes before the image is opened and long before the output is written.
    check_output_is_no_input(a->output, {a->image});
    Input_file loader(a->image);
    refuse_unbootable(loader);
    // The default stands unless --size is given, in which case parse_size overwrites it.
    uint64_t size = esp_default_size(loader.size());
    const char* rest = nullptr;
    // A nonzero result from parse_size, text left over after the number (as in 64Mx) and a size of
    // zero are all refused; rest is looked at only after parse_size has succeeded.
    if (!a->size.empty() && (parse_size(a->size.c_str(), &size, &rest) || *rest || !size))
      throw Usage_error("--size: '" + a->size + "' is not a size (e.g. 64M)");
    // Made up front because two places below use it: the quick comparison and the failed build.
    std::string too_small = "--size " + a->size + ": " + a->image + " (" + std::to_string(loader.size()) +
                            " bytes) does not fit into a FAT image of " + std::to_string(size) +
                            " bytes with its file system; the default size, " +
                            std::to_string(esp_default_size(loader.size())) + " bytes, does";
    // Catches the plain case before any file system is built: a 10 MiB image with --size 8M stops
    // here, while --size 10M passes and is left to the build below to judge.
    if (size < loader.size())
      throw Usage_error(too_small);
    // Declared outside the try block so that the image outlives it, while only its construction is
    // guarded.
    std::unique_ptr<Esp_in_memory> made;
    try {
      made = std::make_unique<Esp_in_memory>(a->image, size, a->shell ? Esp_start::shell : Esp_start::boot_file);
    } catch (const Tool_error&) {
      // mtools' own words for a file system too small ("Disk full", too few clusters).
      if (a->size.empty())
        throw;
      // The size is blamed only when the user gave one; with the default size the original error
      // goes on unchanged.
      throw Usage_error(too_small);
    }
    Esp_in_memory& esp = *made;
    // Used for the report alone; it has to agree with the Esp_start chosen above.
    const char* place = a->shell ? "EFI/kickstage/kickstage.efi, started by startup.nsh" : "EFI/BOOT/BOOTAA64.EFI";
    if (a->card) {
      Bytes fat = esp.bytes();
      Bytes card = card_image(fat);
      write_file_atomic(a->output, card);
      // Two sizes are reported, the whole card and the FAT image in it. A 64 MiB FAT image placed
      // at 16 MiB ends at 80 MiB, so a power-of-two card needs at least 128 MiB.
      printf("%s: card image of %llu bytes, MBR partition 1 at %llu bytes (type 0x%02x): FAT image of %llu bytes "
             "with %s as %s\n",
             a->output.c_str(), (unsigned long long)card.size(), (unsigned long long)card_esp_offset,
             fat_partition_type(fat), (unsigned long long)size, a->image.c_str(), place);
      return;
    }
    write_file_atomic(a->output, esp.bytes());
    printf("%s: FAT image of %llu bytes with %s as %s\n", a->output.c_str(), (unsigned long long)size,
           a->image.c_str(), place);
  });
}

}  // namespace kickstage
