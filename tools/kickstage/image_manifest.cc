/*
 * Turns a TOML manifest into the settings and module list for one boot image. The bytes are read
 * under a size cap, scanned for overlong dotted keys, parsed, and then picked apart key by key,
 * with relative file names resolved against the manifest's directory. Problems are raised as
 * Tool_error, which ends the load at the first one, so a caller gets a complete Manifest or none.
 * Module entries are only opened here; load_module is the separate path that also pulls a module's
 * contents into memory.
 */
#include "image_manifest.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <toml++/toml.h>

#include "image_board.h"
#include "image_error.h"
#include "image_nearest.h"

namespace kickstage {
namespace {

// Gives the "path:line: " prefix that places an error at a node, such as "boot.toml:12: ".
std::string where(const std::string& path, const toml::node& node) {
  return path + ":" + std::to_string(node.source().begin.line) + ": ";
}

// File names count from the manifest's own directory, not from the working directory: "k.elf" in
// "boards/a.toml" becomes "boards/k.elf". A manifest named without a directory has an empty parent
// path, so the name stays as written.
std::string resolve(const std::string& manifest, const std::string& file) {
  std::filesystem::path p(file);
  if (p.is_absolute())
    return file;
  std::filesystem::path dir = std::filesystem::path(manifest).parent_path();
  return dir.empty() ? file : (dir / p).string();
}

// The key serves only the error message; the caller has already looked up the node.
std::string text(const std::string& path, const toml::node& node, const char* key) {
  if (!node.is_string())
    throw Tool_error(where(path, node) + "'" + key + "' must be a string");
  return std::string(*node.value<std::string>());
}

// Refusing unknown keys matters because the keys are otherwise looked up by name: a misspelt
// optional key would simply be taken as absent. A new key must therefore be added to the caller's
// set as well as to the code that reads it.
void check_keys(const std::string& path, const toml::table& table, const std::set<std::string>& known,
                const char* context) {
  for (const auto& [key, value] : table) {
    std::string name(key.str());
    if (known.count(name))
      continue;
    std::string near = nearest(name, std::vector<std::string>(known.begin(), known.end()));
    throw Tool_error(where(path, value) + "unknown key '" + name + "' in " + context +
                     (near.empty() ? "" : "; did you mean '" + near + "'?"));
  }
}

// The sign table signs on its own: key and certificate, the passphrase
// named at most once.
void check_sign_table(const std::string& path, const toml::node& node, const toml::table& sign) {
  const std::string at = where(path, node);
  if (sign.empty())
    throw Tool_error(at + "'sign' names no key: sign = { key = \"...\", cert = \"...\" }");
  if (!sign.contains("key") || !sign.contains("cert"))
    throw Tool_error(at + "'sign' has " + (sign.contains("key") ? "a 'key' but no 'cert'" : "no 'key'") +
                     ": sign = { key = \"...\", cert = \"...\" }");
  if (sign.contains("pass_file") && sign.contains("pass_env"))
    throw Tool_error(at + "'sign' names the key's passphrase twice: 'pass_file' or 'pass_env'");
}

// The kind is settled before the file is opened because open_module takes it as an argument. A
// missing kind counts as 0, "other". Keys that are absent leave the module's fields as open_module
// set them.
Pack_module module_entry(const std::string& path, const toml::table& t) {
  check_keys(path, t, {"kind", "file", "name", "cmdline", "attrs"}, "[[module]]");
  const toml::node* file = t.get("file");
  if (!file)
    throw Tool_error(path + ":" + std::to_string(t.source().begin.line) + ": [[module]] without 'file'");
  unsigned kind = 0;
  if (const toml::node* k = t.get("kind"))
    if (!kind_from_name(text(path, *k, "kind"), &kind))
      throw Tool_error(where(path, *k) + "unknown module kind '" + text(path, *k, "kind") +
                       "' (kernel, root-pager, root-task, other)");
  Pack_module m;
  try {
    m = open_module(kind, resolve(path, text(path, *file, "file")));
  } catch (const Tool_error& e) {
    // Puts the manifest line in front of a message that otherwise knows nothing of the manifest.
    throw Tool_error(where(path, *file) + e.what());
  }
  if (const toml::node* n = t.get("name"))
    m.name = text(path, *n, "name");
  if (const toml::node* c = t.get("cmdline"))
    m.args = text(path, *c, "cmdline");
  if (const toml::node* a = t.get("attrs")) {
    const toml::table* attrs = a->as_table();
    if (!attrs)
      throw Tool_error(where(path, *a) + "'attrs' must be a table of strings");
    for (const auto& [key, value] : *attrs) {
      Attr attr;
      // Joined to "key=value" so that parse_attr's rules apply here too; it returns the complaint,
      // or an empty string when the attribute is good.
      std::string wrong = parse_attr(std::string(key.str()) + "=" + text(path, value, "attrs"), &attr);
      if (!wrong.empty())
        throw Tool_error(where(path, value) + wrong);
      m.attrs.push_back(attr);
    }
  }
  return m;
}

// The TOML library recurses once per part of a dotted key, so a key of
// tens of thousands of parts overflows the stack: such input is refused
// before the library sees it. The manifest's own keys have two parts at
// most; values nest at most 256 deep in the library.
constexpr uint64_t Max_manifest_bytes = 1 << 20;
constexpr unsigned Max_key_parts = 32;

// Counts the parts of every key and table header, outside strings and
// comments; the dots of a value (1.5) count too, which keeps no sound
// manifest out.
void check_key_depth(const std::string& path, std::string_view text) {
  // A key without dots has one part, so the count starts at 1 and each dot adds one: "a.b.c"
  // reaches 3, and the 32nd dot in a row of parts is the first to be refused.
  unsigned line = 1, parts = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      bool multi = text.substr(i, 3) == std::string(3, c);
      std::string_view end = multi ? std::string_view(c == '"' ? "\"\"\"" : "'''") : std::string_view(&text[i], 1);
      for (i += multi ? 3 : 1; i < text.size() && text.substr(i, end.size()) != end; ++i) {
        // Only double-quoted strings have escapes. In a single-quoted one the backslash is an
        // ordinary byte, so 'C:\' ends at its second quote.
        if (c == '"' && text[i] == '\\' && i + 1 < text.size())
          ++i;  // the escaped byte
        line += text[i] == '\n';
      }
      // Stops on the last byte of the closing quotes; the outer loop's own step then moves past
      // it.
      i += end.size() - 1;
    } else if (c == '#') {
      // Stops short of the newline, so that the outer loop still counts the line and resets the
      // parts.
      while (i + 1 < text.size() && text[i + 1] != '\n')
        ++i;
    } else if (c == '.') {
      if (++parts > Max_key_parts)
        throw Tool_error(path + ":" + std::to_string(line) + ": a key of more than " +
                         std::to_string(Max_key_parts) + " dotted parts");
    } else if (c == '\n' || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') {
      // These characters end a key or a value, so dots do not add up across neighbours: [1.5, 2.5]
      // never gets beyond 2.
      parts = 1;
      line += c == '\n';
    }
  }
}

}  // namespace

// Leaves *kind untouched when the name is unknown.
bool kind_from_name(const std::string& name, unsigned* kind) {
  static const std::pair<const char*, unsigned> kinds[] = {
      {"kernel", 1}, {"root-pager", 2}, {"root-task", 3}, {"other", 0}};
  for (const auto& [n, k] : kinds)
    if (name == n) {
      *kind = k;
      return true;
    }
  return false;
}

// Opens the module, reads it whole into data and then drops the file handle.
Pack_module load_module(unsigned kind, const std::string& path) {
  Pack_module m = open_module(kind, path);
  if (m.size() > 0xFFFFFFFFull)  // checked before anything is read
    throw Tool_error(path + ": module larger than 4 GiB - 1");
  m.data.resize(m.size());
  m.file->read_at(0, m.data.data(), m.data.size());
  m.file.reset();
  return m;
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. A leading sign
// is refused up front because strtoull would accept "-1" and wrap it to the largest value.
bool parse_number(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+')
    return false;
  char* end;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like a failure.
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  // A character left over, as in "12k", makes the whole text invalid.
  if (*end || errno)
    return false;
  *value = v;
  return true;
}

Manifest load_manifest(const std::string& path) {
  Bytes bytes;
  try {
    bytes = read_small_file(path, Max_manifest_bytes);
  } catch (const Tool_error& e) {
    throw Tool_error(std::string(e.what()) + " (manifest)");
  }
  // A view into bytes, not a copy, so bytes must stay alive and unchanged while it is in use.
  std::string_view source(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Must come before the parse, which is the step it protects.
  check_key_depth(path, source);
  toml::table root;
  try {
    root = toml::parse(source, path);
  } catch (const toml::parse_error& e) {
    throw Tool_error(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  }
  check_keys(path, root, {"loader", "output", "board", "cmdline", "verify", "own_end", "image", "module", "sign"},
             "the manifest");

  Manifest m;
  if (const toml::node* n = root.get("loader"))
    m.loader = resolve(path, text(path, *n, "loader"));
  if (const toml::node* n = root.get("output"))
    m.output = resolve(path, text(path, *n, "output"));
  if (const toml::node* n = root.get("board")) {
    m.board = text(path, *n, "board");
    try {
      // Called only for its check: an unknown board throws here, with the manifest line in the
      // message, and the result is dropped.
      board_named(*m.board, where(path, *n) + "board");
    } catch (const Usage_error& e) {
      throw Tool_error(e.what());  // the manifest is input, not the command line
    }
  }
  if (const toml::node* n = root.get("cmdline"))
    m.loader_cmdline = text(path, *n, "cmdline");
  if (const toml::node* n = root.get("verify")) {
    if (!n->is_boolean())
      throw Tool_error(where(path, *n) + "'verify' must be true or false");
    m.verify = *n->value<bool>();
  }
  if (const toml::node* n = root.get("own_end")) {
    uint64_t v;
    // TOML integers are signed 64-bit, so a value above 2^63 - 1 has to be written as a string,
    // such as "0xffffffff00000000".
    if (n->is_integer() && *n->value<int64_t>() > 0)
      m.own_end = uint64_t(*n->value<int64_t>());
    else if (n->is_string() && parse_number(text(path, *n, "own_end"), &v))
      m.own_end = v;
    else
      throw Tool_error(where(path, *n) + "'own_end' must be a positive number");
  }
  if (const toml::node* n = root.get("image")) {
    const toml::table* image = n->as_table();
    if (!image)
      throw Tool_error(where(path, *n) + "'image' must be a table");
    check_keys(path, *image, {"creation-host", "creation-user", "creation-name", "info-url", "qemu-cmd"},
               "[image]");
    // An absent key leaves the optional unset, which stays distinct from a key given as an empty
    // string.
    auto take = [&](const char* key, std::optional<std::string>& into) {
      if (const toml::node* v = image->get(key))
        into = text(path, *v, key);
    };
    take("creation-host", m.creation_host);
    take("creation-user", m.creation_user);
    take("creation-name", m.creation_name);
    take("info-url", m.info_url);
    take("qemu-cmd", m.qemu_cmd);
  }
  if (const toml::node* n = root.get("sign")) {
    const toml::table* sign = n->as_table();
    if (!sign)
      throw Tool_error(where(path, *n) + "'sign' must be a table: sign = { key = \"...\", cert = \"...\" }");
    check_keys(path, *sign, {"key", "cert", "intermediates", "pass_file", "pass_env"}, "sign");
    check_sign_table(path, *n, *sign);
    // The flag marks values that are file names and need resolving; pass_env is taken as written.
    auto take = [&](const char* key, bool file, std::string& into) {
      if (const toml::node* v = sign->get(key))
        into = file ? resolve(path, text(path, *v, key)) : text(path, *v, key);
    };
    take("key", true, m.sign.key);
    take("cert", true, m.sign.cert);
    take("pass_file", true, m.sign.pass_file);
    take("pass_env", false, m.sign.pass_env);
    if (const toml::node* v = sign->get("intermediates")) {
      const toml::array* files = v->as_array();
      if (!files)
        throw Tool_error(where(path, *v) + "'intermediates' must be an array of file names: intermediates = "
                         "[\"inter.pem\"]");
      for (const toml::node& f : *files)
        m.sign.intermediates.push_back(resolve(path, text(path, f, "intermediates")));
    }
  }
  if (const toml::node* n = root.get("module")) {
    const toml::array* mods = n->as_array();
    // A header written [module] yields a table instead of an array and is refused here.
    if (!mods)
      throw Tool_error(where(path, *n) + "'module' must be an array of tables ([[module]])");
    for (const toml::node& entry : *mods) {
      const toml::table* t = entry.as_table();
      if (!t)
        throw Tool_error(where(path, entry) + "'module' entries must be tables ([[module]])");
      // Modules keep the order in which the manifest lists them.
      m.modules.push_back(module_entry(path, *t));
    }
  }
  return m;
}

}  // namespace kickstage
