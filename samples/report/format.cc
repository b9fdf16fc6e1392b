/*
 * Turns integers and strings into characters by hand and batches them in a small buffer. Each
 * Text_out writer ends in put, which calls flush when the buffer is full, so the sink may receive
 * a long line in several fragments; end_line pushes out the rest.
 */
#include "format.h"

unsigned format_hex(char* out, uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  unsigned n = 0;
  out[n++] = '0';
  out[n++] = 'x';
  // The scan stops at shift 0 even when that nibble is zero, so value 0 yields "0x0" and not a
  // bare prefix.
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out[n++] = digits[(value >> shift) & 0xF];
  out[n] = 0;
  return n;
}

unsigned format_dec(char* out, uint64_t value) {
  char rev[20];
  unsigned r = 0;
  do {
    rev[r++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  unsigned n = 0;
  while (r > 0) out[n++] = rev[--r];
  out[n] = 0;
  return n;
}

void Text_out::put(char c) {
  // Keeps one byte for the zero that flush appends: at _len 127 the buffer is emptied first.
  if (_len + 1 >= sizeof(_buf)) flush();
  _buf[_len++] = c;
}

void Text_out::flush() {
  if (_len == 0) return;
  _buf[_len] = 0;
  _sink(_buf);
  _len = 0;
}

Text_out& Text_out::text(const char* s) {
  while (*s) put(*s++);
  return *this;
}

Text_out& Text_out::hex(uint64_t value) {
  char tmp[20];
  format_hex(tmp, value);
  return text(tmp);
}

Text_out& Text_out::dec(uint64_t value) {
  char tmp[24];
  format_dec(tmp, value);
  return text(tmp);
}

Text_out& Text_out::byte(uint8_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  put(digits[value >> 4]);
  put(digits[value & 0xF]);
  return *this;
}

Text_out& Text_out::quoted(const char* s, size_t max_len) {
  put('"');
  for (size_t i = 0; i < max_len && s[i] != 0; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      put('\\');
      put(char(c));
    } else if (c < 0x20 || c > 0x7E) {
      put('\\');
      put('x');
      byte(c);
    } else {
      put(char(c));
    }
  }
  put('"');
  return *this;
}

void Text_out::end_line() {
  put('\n');
  flush();
}
