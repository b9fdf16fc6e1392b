#pragma once
// Whole-file reads, files read in pieces, and writes that never leave a
// partial output file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kickstage {

using Bytes = std::vector<uint8_t>;

// A regular file open for reading at offsets; safe to read from several
// threads at once.
class Input_file {
public:
  // Throws Tool_error naming path when it cannot be opened or is not a
  // regular file.
  explicit Input_file(const std::string& path);
  ~Input_file();
  Input_file(const Input_file&) = delete;
  Input_file& operator=(const Input_file&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }  // when it was opened
  // Throws Tool_error naming the file when it ends before offset + n.
  void read_at(uint64_t offset, uint8_t* into, size_t n) const;

private:
  std::string path_;
  int fd_;
  uint64_t size_;
};

// A file written at offsets into a temporary file beside path, all zeros
// until written, and renamed into place by commit. Without commit the
// temporary file is removed, so a failed run leaves no partial output.
// write_at may be called from several threads at once.
class Atomic_output {
public:
  // Throws Tool_error naming path when the temporary file cannot be made.
  Atomic_output(const std::string& path, uint64_t size);
  ~Atomic_output();
  Atomic_output(const Atomic_output&) = delete;
  Atomic_output& operator=(const Atomic_output&) = delete;

  void write_at(uint64_t offset, const uint8_t* data, size_t n) const;
  void commit();

private:
  [[noreturn]] void fail(int err) const;

  std::string path_, tmp_;
  int fd_;
};

// Throws Tool_error naming the file when it cannot be read.
Bytes read_file(const std::string& path);

// Writes to a temporary file beside path and renames it into place.
void write_file_atomic(const std::string& path, const Bytes& data);

// Little-endian field access with bounds checks (Tool_error on overrun;
// what names the structure being read).
uint64_t get_le(const Bytes& b, uint64_t off, unsigned width, const char* what);
void put_le(Bytes& b, uint64_t off, unsigned width, uint64_t value);

}  // namespace kickstage
