/*
 * Finds the list of unexpected arguments in a parse error, looks up each word's place in argv and
 * rebuilds the list sorted by place. A message with neither marker comes back unchanged.
 */
#include "usage_extras.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace kickstage {

std::string extras_in_given_order(const std::string& message, int argc, char** argv) {
  static const std::string marks[] = {"were not expected: ", "was not expected: "};
  for (const std::string& mark : marks) {
    size_t at = message.find(mark);
    if (at == std::string::npos)
      continue;
    at += mark.size();
    std::vector<std::string> words;
    std::istringstream in(message.substr(at));
    for (std::string w; in >> w;)
      words.push_back(w);
    // Each word's place in argv; a word given twice takes its places in turn.
    std::vector<std::pair<int, std::string>> placed;
    std::vector<bool> used(size_t(argc), false);
    for (const std::string& w : words) {
      // A word not found in argv keeps argc, one past the last real place, and so sorts to the
      // end. For "kickstage pack x y" and the list "y x", the places are 3 and 2, which gives "x
      // y".
      int pos = argc;
      for (int i = 1; i < argc; ++i)
        if (!used[size_t(i)] && w == argv[i]) {
          pos = i;
          used[size_t(i)] = true;
          break;
        }
      placed.push_back({pos, w});
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = message.substr(0, at);
    for (size_t i = 0; i < placed.size(); ++i)
      out += (i ? " " : "") + placed[i].second;
    return out;
  }
  return message;
}

}  // namespace kickstage
