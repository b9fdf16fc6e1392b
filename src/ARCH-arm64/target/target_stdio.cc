// The standard streams of the loader, set up statically: stdout is line
// buffered with 256 bytes and hands its bytes to console_write; stdin has a
// 256-byte line buffer and is never read; stderr is unbuffered.
//
// picolibc's own buffered streams (stdio-bufio.h) share an object file with
// their setvbuf and close, which pull in malloc; these streams buffer by
// themselves instead, on top of the plain character device of tinystdio.
#include <stdio.h>

#include "console.h"

namespace {

struct Line_stream {
  FILE file;  // first, so that the FILE pointer is the stream's address
  int fd;
  unsigned used;
  char buffer[256];
};

Line_stream* stream_of(FILE* f) { return reinterpret_cast<Line_stream*>(f); }

int flush_line(FILE* f) {
  Line_stream* s = stream_of(f);
  if (s->used) {
    console_write(s->fd, s->buffer, s->used);
    s->used = 0;
  }
  return 0;
}

// Handed on at a line end or when the buffer cannot take more.
int put_line(char c, FILE* f) {
  Line_stream* s = stream_of(f);
  s->buffer[s->used++] = c;
  if (c == '\n' || s->used == sizeof s->buffer)
    flush_line(f);
  return (unsigned char)c;
}

// Nothing reads standard input; it reports end of file.
int get_nothing(FILE*) { return _FDEV_EOF; }

int put_unbuffered(char c, FILE*) {
  return console_write(2, &c, 1) == 1 ? (unsigned char)c : _FDEV_ERR;
}

constexpr FILE device(uint8_t flags, int (*put)(char, FILE*), int (*get)(FILE*),
                     int (*flush)(FILE*)) {
  return {.unget = 0, .flags = flags, .put = put, .get = get, .flush = flush};
}

Line_stream stdin_stream = {device(_FDEV_SETUP_READ, nullptr, get_nothing, nullptr), 0, 0, {}};
Line_stream stdout_stream = {device(_FDEV_SETUP_WRITE, put_line, nullptr, flush_line), 1, 0, {}};
FILE stderr_file = device(_FDEV_SETUP_WRITE, put_unbuffered, nullptr, nullptr);

}  // namespace

FILE* const stdin = &stdin_stream.file;
FILE* const stdout = &stdout_stream.file;
FILE* const stderr = &stderr_file;
