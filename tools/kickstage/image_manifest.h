#pragma once
// The pack manifest: a TOML file naming the loader, its command line, the
// image identity and any number of modules (format in README.md).
#include <optional>
#include <string>
#include <vector>

#include "image_layout.h"
#include "image_signature.h"

namespace kickstage {

struct Manifest {
  std::optional<std::string> loader;          // relative paths resolved against the manifest
  std::optional<std::string> output;
  std::optional<std::string> loader_cmdline;
  std::optional<std::string> board;           // a board's name, checked by pack
  bool verify = false;                        // "-verify" added to the loader command line
  std::optional<uint64_t> own_end;
  std::optional<std::string> creation_host, creation_user, creation_name, info_url, qemu_cmd;
  std::vector<Pack_module> modules;           // data read, in manifest order
  Signing_files sign;                         // sign = { key, cert, pass_file, pass_env }
};

// Throws Tool_error as "FILE:LINE: what is wrong" for syntax and content errors.
Manifest load_manifest(const std::string& path);

// Module kinds by name ("kernel", "root-pager", "root-task", "other");
// false if the name is unknown.
bool kind_from_name(const std::string& name, unsigned* kind);

// Reads a module file; name defaults to the file's base name.
Pack_module load_module(unsigned kind, const std::string& path);

// A number in C notation (0x..., 0..., decimal); false if it is not one.
bool parse_number(const std::string& text, uint64_t* value);

}  // namespace kickstage
