#pragma once
// Whole-file reads, files read in pieces, and writes that never leave a
// partial output file.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kickstage {

using Bytes = std::vector<uint8_t>;
// Bytes read in place: a Bytes, or a file's mapping.
using Byte_view = std::span<const uint8_t>;

// A regular file open for reading at offsets; safe to read from several
// threads at once. Opening never blocks: a FIFO or a device is refused
// before anything is read from it.
class Input_file {
public:
  // Throws Tool_error naming path when it cannot be opened or is not a
  // regular file.
  explicit Input_file(const std::string& path) : Input_file(path, path) {}
  // The same, the file named name in messages and path().
  Input_file(const std::string& path, const std::string& name);
  ~Input_file();
  Input_file(const Input_file&) = delete;
  Input_file& operator=(const Input_file&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }  // when it was opened
  // Throws Tool_error naming the file when it ends before offset + n.
  void read_at(uint64_t offset, uint8_t* into, size_t n) const;
  // The whole file mapped for reading (pages are read when touched); null
  // for an empty file. Not to be called from several threads at once.
  const uint8_t* mapped() const;
  int fd() const { return fd_; }

private:
  std::string path_;
  int fd_;
  mutable void* map_ = nullptr;
  uint64_t size_;
};

// "-" as an output name means standard output.
inline bool is_stdout_name(const std::string& path) { return path == "-"; }

// A file written at offsets, all zeros until written, put in place by
// commit. A regular file (also one reached through a symbolic link) is
// written to a temporary file beside it and renamed over it, keeping an
// existing file's mode, owner and group (where the process may set them)
// and honouring the umask for a new one; without commit, and when the
// process is stopped by SIGINT, SIGTERM or SIGHUP, the temporary file is
// removed, so a failed run leaves no partial output. As cp does, a
// write-protected file and a loop of symbolic links are refused; a warning
// says when the new file breaks a hard link or cannot keep the owner.
// Anything else (a device, a pipe, a terminal, and a file open in this
// process, /dev/stdout or /proc/self/fd/N) is written through, in order,
// by commit, the way cp writes to it, and left as it was until then.
// write_at may be called from several threads at once. "-" writes
// through to standard output.
class Atomic_output {
public:
  // Throws Tool_error naming path when the temporary file cannot be made.
  Atomic_output(const std::string& path, uint64_t size);
  ~Atomic_output();
  Atomic_output(const Atomic_output&) = delete;
  Atomic_output& operator=(const Atomic_output&) = delete;

  void write_at(uint64_t offset, const uint8_t* data, size_t n) const;
  // The file made size bytes long (zeros added or bytes cut at the end).
  void resize(uint64_t size);
  uint64_t size() const { return size_; }
  // A name under which the file written so far can be opened for reading.
  std::string staged_path() const;
  void commit();

private:
  [[noreturn]] void fail(int err) const;
  void keep_owner(const struct stat& old);

  std::string path_, target_, tmp_;  // target_: the regular file renamed over
  int fd_;
  int through_ = -1;  // the non-regular output, open for writing
  uint64_t size_;
  mode_t mode_;
  int slot_ = -1;     // of the temporary file's name in the signal clean-up
  std::vector<std::string> notes_;  // warnings once the file is in place
};

// Throws Tool_error naming the file when it cannot be read.
Bytes read_file(const std::string& path);

// The same for a file that is small by its nature (a key, a manifest):
// one larger than limit bytes is refused before any of it is read.
Bytes read_small_file(const std::string& path, uint64_t limit);

// Keys, certificates and passphrase files are a few KiB: a larger file is
// not one, and is refused unread.
inline constexpr uint64_t Max_key_file_bytes = 1 << 20;

// Writes through an Atomic_output.
void write_file_atomic(const std::string& path, const Bytes& data);

// Writes all n bytes to fd, again after EINTR; false (errno set) when a
// write fails.
bool write_all(int fd, const void* data, size_t n);

// Processors this process may run on (at least 1).
unsigned usable_cpus();

// The folder of the running kickstage executable; empty when it cannot be
// told.
std::string executable_dir();

// Little-endian field access with bounds checks (Tool_error on overrun;
// what names the structure being read).
uint64_t get_le(Byte_view b, uint64_t off, unsigned width, const char* what);
void put_le(Bytes& b, uint64_t off, unsigned width, uint64_t value);

// True if [off, off + n) lies inside a file of size bytes, computed without
// wrap-around.
inline bool inside(uint64_t size, uint64_t off, uint64_t n) { return off <= size && n <= size - off; }

}  // namespace kickstage
