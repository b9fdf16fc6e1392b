#include "image_loader_words.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "cmdline.h"

namespace kickstage {
namespace {

// Words as the loader separates them (the C isspace set).
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string w;
  for (char c : line) {
    if (isspace(static_cast<unsigned char>(c))) {
      if (!w.empty())
        words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty())
    words.push_back(w);
  return words;
}

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::string without_equals(const std::string& key) {
  return !key.empty() && key.back() == '=' ? key.substr(0, key.size() - 1) : key;
}

// The known key a word counts as (the loader compares only the start), or "".
// The longest key the word begins with: "-measure-strict" is an option of its
// own, not "-measure" with more behind it.
std::string key_of(const std::string& word) {
  std::string found;
  for (const char* key : Loader_option_keys)
    if (word.compare(0, strlen(key), key) == 0 && strlen(key) > found.size())
      found = key;
  return found;
}

bool is_console_option(const std::string& word) {
  for (const char* k : {"-comport", "-comspeed", "-comirq"})
    if (word.compare(0, strlen(k), k) == 0)
      return true;
  return false;
}

}  // namespace

std::string resembled_option(const std::string& word) {
  std::string head = word.substr(0, word.find('='));
  std::string best;
  size_t best_distance = 3;  // at most two edits apart
  for (const char* key : Loader_option_keys) {
    std::string bare = without_equals(key);
    // "-maxmem 512", "-memory=1G@0": the option's name without or behind its "=".
    if (bare != key && head.compare(0, bare.size(), bare) == 0)
      return key;
    size_t d = edit_distance(head, bare);
    if (d < best_distance && d < bare.size() / 2) {
      best_distance = d;
      best = key;
    }
  }
  return best;
}

std::vector<std::string> option_word_problems(const std::string& cmdline) {
  std::vector<std::string> out;
  std::vector<std::string> words = words_of(cmdline);
  std::map<std::string, std::string> first_of;  // key -> the word that decides it
  // The first word (the loader's name) is read like any other.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w[0] != '-')
      continue;
    std::string key = key_of(w);
    if (key.empty()) {
      if (is_console_option(w)) {
        out.push_back("loader command line: the loader does not read \"" + w +
                      "\": the console is the board's UART as the firmware set it up "
                      "(see docs/loader-options.md)");
        continue;
      }
      std::string like = resembled_option(w);
      out.push_back("loader command line: the loader ignores the unknown option \"" + w + "\"" +
                    (like.empty() ? "" : " (did you mean \"" + like + "\"?)"));
      continue;
    }
    if (key != loader_option::mem) {
      auto [first, fresh] = first_of.emplace(key, w);
      if (!fresh) {
        out.push_back("loader command line: the loader does not read \"" + w + "\": only the first \"" + key +
                      "\" counts (\"" + first->second + "\")");
        continue;
      }
    }
    bool takes_value = key.back() == '=';
    if (key == loader_option::modaddr) {
      // The one character behind "-modaddr" is skipped whatever it is.
      if (w == key && i + 1 == words.size())
        out.push_back("loader command line: \"-modaddr\" has no value behind it: the loader does not use it as "
                      "written (write \"-modaddr OFFSET\")");
      else if (w.size() > key.size() && w[key.size()] != '=')
        out.push_back("loader command line: the loader reads \"" + w + "\" as \"-modaddr\" with the value \"" +
                      w.substr(key.size() + 1) + "\" (it skips the one character behind \"-modaddr\"; write "
                      "\"-modaddr=VALUE\" or \"-modaddr VALUE\")");
    } else if (!takes_value && w != key) {
      out.push_back("loader command line: the loader reads \"" + w + "\" as \"" + key +
                    "\" (it compares only the start of an option)");
    }
  }
  return out;
}

}  // namespace kickstage
