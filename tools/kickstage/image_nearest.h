#pragma once
// The valid word nearest to a mistyped one, for the "did you mean" hints of
// the command line and the manifest.
#include <string>
#include <vector>

namespace kickstage {

// Of the candidates, the one nearest to word (edit distance at most a third
// of its length, at least 2); empty if none is near.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace kickstage
