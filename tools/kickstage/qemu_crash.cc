/*
 * Turns the exception report that firmware prints on the serial console into a place in the image:
 * program, function plus offset, source line. crash_address picks the address out of the console
 * text, crash_place finds whether the loader or one of the image's programs holds it and converts
 * it to a link address, and libelf and libdw then name that address from the program's ELF file.
 * loader_elf_path supplies the loader's ELF file and accepts one only if its code matches the
 * image. Missing symbols or line tables shorten the answer but do not stop it.
 */
#include "qemu_crash.h"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "image_error.h"
#include "image_pe.h"
#include "image_reader.h"
#include "image_text.h"

namespace kickstage {
namespace {

namespace fs = std::filesystem;

// The hexadecimal number at the start of text ("0x" optional); nothing if none.
std::optional<uint64_t> hex_at(const std::string& text, size_t at) {
  if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0)
    at += 2;
  size_t end = at;
  // Sixteen digits fill 64 bits exactly, so strtoull cannot overflow; digits after that are
  // ignored.
  while (end < text.size() && end - at < 16 && isxdigit(static_cast<unsigned char>(text[end])))
    ++end;
  if (end == at)
    return std::nullopt;
  return strtoull(text.substr(at, end - at).c_str(), nullptr, 16);
}

struct Elf_free {
  void operator()(Elf* e) const { elf_end(e); }
};

// An ELF file in memory, read with libelf (the bytes must outlive it).
std::unique_ptr<Elf, Elf_free> open_elf(const Bytes& file) {
  // libelf requires this call before it opens anything.
  elf_version(EV_CURRENT);
  return std::unique_ptr<Elf, Elf_free>(
      elf_memory(const_cast<char*>(reinterpret_cast<const char*>(file.data())), file.size()));
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &free);
  // A plain C or assembly name does not demangle, gives a nonzero status and is returned as it
  // stands.
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// The function symbol of the ELF file that holds the link address: one
// whose size covers it, else the nearest code label below it in the same
// section (assembly entry points have no size).
bool function_at(Elf* elf, uint64_t address, std::string* name, uint64_t* offset) {
  // sized is set once a function whose size covers the address is found; from then on labels no
  // longer count. best is the start of the symbol chosen so far.
  bool found = false, sized = false;
  uint64_t best = 0;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || !sh.sh_entsize)
      continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (size_t i = 0; data && i < sh.sh_size / sh.sh_entsize; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, int(i), &sym) || sym.st_shndx == SHN_UNDEF || sym.st_value > address)
        continue;
      unsigned type = GELF_ST_TYPE(sym.st_info);
      const char* n = elf_strptr(elf, sh.sh_link, sym.st_name);
      // Names starting with '$' are AArch64 mapping symbols such as $x and $d, which mark code and
      // data and would otherwise win as the nearest label.
      if (!n || !*n || n[0] == '$' || (type != STT_FUNC && type != STT_NOTYPE))
        continue;
      // The end is exclusive: a function at 0x1000 of size 0x20 covers 0x101f but not 0x1020.
      bool covers = sym.st_size && address - sym.st_value < sym.st_size;
      if (type == STT_FUNC && covers) {
        // The first covering function replaces any label, even one that starts closer to the
        // address; among covering functions the highest start wins.
        if (!sized || sym.st_value > best) {
          *name = demangled(n);
          best = sym.st_value;
          sized = found = true;
        }
      } else if (!sized && !sym.st_size && (!found || sym.st_value > best)) {
        // A label: only in executable sections.
        Elf_Scn* in = elf_getscn(elf, sym.st_shndx);
        GElf_Shdr ish;
        if (in && gelf_getshdr(in, &ish) && (ish.sh_flags & SHF_EXECINSTR) && address < ish.sh_addr + ish.sh_size) {
          *name = demangled(n);
          best = sym.st_value;
          found = true;
        }
      }
    }
  }
  *offset = address - best;
  return found;
}

// "file:line" of the link address from the file's DWARF line table; empty
// without one.
std::string source_at(Elf* elf, uint64_t address) {
  // The file name libdw returns belongs to this handle, so it is copied into out before dwarf_end.
  Dwarf* dw = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
  if (!dw)
    return "";
  std::string out;
  Dwarf_Die cu;
  if (dwarf_addrdie(dw, address, &cu)) {
    Dwarf_Line* line = dwarf_getsrc_die(&cu, address);
    int number = 0;
    const char* file = line ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
    if (file && dwarf_lineno(line, &number) == 0 && number > 0)
      out = std::string(file) + ":" + std::to_string(number);
  }
  dwarf_end(dw);
  return out;
}

void name_in(const Bytes& elf_file, uint64_t link_address, Crash_place* p) {
  auto elf = open_elf(elf_file);
  if (!elf)
    return;
  // With no symbol found, best stays 0 and the offset is the link address itself, which
  // crash_place_text prints for the loader.
  if (!function_at(elf.get(), link_address, &p->function, &p->offset))
    p->function.clear();
  p->source = source_at(elf.get(), link_address);
}

// True if every executable section of the ELF file holds the bytes the PE
// file has at the same offset from the image's start.
bool elf_is_code_of(const Bytes& elf_file, const Bytes& efi_file) {
  auto elf = open_elf(elf_file);
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
    return false;
  Pe_image pe;
  try {
    pe = parse_pe(efi_file, "loader");
  } catch (const Tool_error&) {
    return false;
  }
  bool any = false;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf.get(), scn));) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_EXECINSTR) || !sh.sh_size)
      continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    uint64_t offset;
    // Section addresses are taken as offsets from the image's start, so the loader's ELF file must
    // be linked at 0.
    if (!pe.rva_to_offset(sh.sh_addr, &offset))
      continue;  // the PE headers, which packing and signing change
    // The size and range checks come before memcmp, which would otherwise read past either buffer.
    if (!data || data->d_size != sh.sh_size || !inside(efi_file.size(), offset, sh.sh_size) ||
        memcmp(efi_file.data() + offset, data->d_buf, sh.sh_size) != 0)
      return false;
    any = true;
  }
  // An ELF file with no executable section to compare proves nothing and is rejected.
  return any;
}

}  // namespace

std::optional<uint64_t> crash_address(const std::string& serial) {
  static const std::string edk2 = "Synchronous Exception at ", uboot = "\" handler, esr 0x";
  size_t at = serial.find(edk2);
  // edk2's message is looked for first and carries the address itself; U-Boot's handler line only
  // marks where to start looking for elr.
  if (at != std::string::npos)
    return hex_at(serial, at + edk2.size());
  at = serial.find(uboot);
  if (at == std::string::npos)
    return std::nullopt;
  // U-Boot tells elr twice: from its own relocated start ("(reloc)"), then as it is.
  for (size_t line = serial.find("elr: ", at); line != std::string::npos; line = serial.find("elr: ", line + 1)) {
    size_t end = serial.find('\n', line);
    std::string text = serial.substr(line, end == std::string::npos ? end : end - line);
    // The text starts at "elr: ", five characters long, so the number begins at index 5.
    if (text.find("(reloc)") == std::string::npos)
      return hex_at(text, 5);
  }
  return std::nullopt;
}

Crash_place crash_place(uint64_t address, const Loader_code& loader, const std::vector<Image_program>& programs) {
  Crash_place p;
  p.address = address;
  // Comparing the difference with the size avoids overflow in base + size. With base 0x7c000000,
  // address 0x7c001234 becomes link address 0x1234.
  if (loader.started && address >= loader.base && address - loader.base < loader.size) {
    p.program = "loader " + loader.name;
    if (!loader.elf.empty())
      name_in(loader.elf, address - loader.base, &p);
    else
      p.offset = address - loader.base;
    return p;
  }
  for (const Image_program& prog : programs)
    for (const Load_segment& s : prog.info.loads) {
      // prog.offset is the distance from link to run address: with offset 0x80000000, address
      // 0x80001000 is looked up as 0x1000. Both segment bounds are inclusive, and the first
      // program that matches wins.
      uint64_t link = address - prog.offset;
      if (link >= s.first && link <= s.last) {
        p.program = std::string(kind_name(prog.kind)) + " " + prog.name;
        name_in(prog.elf, link, &p);
        return p;
      }
    }
  return p;
}

std::string crash_place_text(const Crash_place& p) {
  std::string text = hex(p.address) + ": ";
  if (p.program.empty())
    return text + "in none of the image's programs (firmware code, or no code at all)";
  text += p.program;
  if (!p.function.empty()) {
    // Room for "+0x", sixteen digits and the terminating null, 20 bytes in all.
    char off[24];
    snprintf(off, sizeof off, "+0x%" PRIx64, p.offset);
    // This relies on the "loader " prefix crash_place writes; change both together.
    text += ", " + p.function + off;
  } else if (p.program.rfind("loader ", 0) == 0) {
    text += " at offset " + hex(p.offset) + " (no symbols: give the loader's ELF file with --loader-elf)";
  }
  if (!p.source.empty())
    text += ", " + p.source;
  return text;
}

// Places in order of preference: the path set at build time, if there is one, then the installed
// file relative to the program's directory.
std::vector<std::string> loader_elf_places() {
  std::vector<std::string> places;
#ifdef KICKSTAGE_TARGET_ELF
  places.push_back(KICKSTAGE_TARGET_ELF);
#endif
  std::string bindir = executable_dir();
  if (!bindir.empty())
    places.push_back((fs::path(bindir) / ".." / "share" / "kickstage" / "kickstage.elf").lexically_normal());
  return places;
}

// Returns an absolute path, or an empty string with the reason in note; note is left untouched on
// success.
std::string loader_elf_path(const Bytes& efi_file, const std::string& given, std::string* note) {
  std::vector<std::string> places = given.empty() ? loader_elf_places() : std::vector<std::string>{given};
  for (const std::string& place : places) {
    std::error_code ec;
    // The error_code form makes a place that cannot be examined count as absent instead of
    // throwing.
    if (!fs::is_regular_file(place, ec))
      continue;
    // The first file that exists decides: if its code differs from the image's, the search ends
    // there, since symbols from another build would name wrong functions.
    if (elf_is_code_of(read_file(place), efi_file))
      return fs::absolute(place).lexically_normal().string();
    *note = place + " is not the ELF file of this image's loader";
    return "";
  }
  *note = given.empty() ? "no ELF file of the loader found" : given + ": no such file";
  return "";
}

}  // namespace kickstage
