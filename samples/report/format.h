#pragma once
// Number and text formatting without a C library, for freestanding code and
// the host alike.
#include <stddef.h>
#include <stdint.h>

// Writes "0x" and the lowercase hex digits of value, no leading zeros, and a
// terminating zero; returns the number of characters (at most 18).
unsigned format_hex(char* out, uint64_t value);

// Writes the decimal digits of value and a terminating zero; returns the
// number of characters (at most 20).
unsigned format_dec(char* out, uint64_t value);

// Collects text into a small buffer and hands it on in pieces, each a
// zero-terminated fragment; the concatenation of all pieces is the text.
class Text_out {
 public:
  using Sink = void (*)(const char* text);

  explicit Text_out(Sink sink) : _sink(sink) {}
  ~Text_out() { flush(); }
  Text_out(const Text_out&) = delete;
  Text_out& operator=(const Text_out&) = delete;

  Text_out& text(const char* s);
  Text_out& hex(uint64_t value);
  Text_out& dec(uint64_t value);
  // Two lowercase hex digits, no prefix.
  Text_out& byte(uint8_t value);
  // The bytes of s up to its zero or max_len bytes, in double quotes;
  // quote, backslash and non-printable bytes are escaped (\" \\ \xNN).
  Text_out& quoted(const char* s, size_t max_len);
  // "\n", then everything collected goes to the sink.
  void end_line();
  void flush();

 private:
  void put(char c);

  Sink _sink;
  char _buf[128];
  unsigned _len = 0;
};
