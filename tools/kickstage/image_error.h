#pragma once
// The one error the image tool reports: a message for the user, naming the
// file and what is wrong with it.
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kickstage {

struct Tool_error : std::runtime_error {
  explicit Tool_error(const std::string& message) : std::runtime_error(shown(message)) {}
  explicit Tool_error(const char* message) : Tool_error(std::string(message)) {}

  // Control bytes from names and values in the message (a zero byte would
  // end it) as \xNN; line breaks and tabs stay.
  static std::string shown(const std::string& message) {
    std::string out;
    for (unsigned char c : message) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        char esc[5];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
      } else {
        out += char(c);
      }
    }
    return out;
  }
};

// A bad command line found after parsing (an option value that makes no
// sense): reported like a parse error, with exit status 2.
struct Usage_error : Tool_error {
  using Tool_error::Tool_error;
};

// pack --strict met a warning: reported as an error, with its own exit
// status, and nothing written.
struct Strict_error : Tool_error {
  using Tool_error::Tool_error;
};

}  // namespace kickstage
