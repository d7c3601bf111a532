// The one writer of the files of an upload set (telemetry tables, fused tables,
// GPS day logs): it hashes what it writes, so that nothing written is read back
// for its digest or its size.
//
// A file is created, or cut to empty when it exists, and written front to back
// through a buffer; a link at its name is followed, as by every other writer of
// these files. Writing goes through the platform's file layer (platform/file).
//
// Thread-safety: a StagedFile is used by one thread at a time; different files
// may be written on different threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/shell/digest.h"
#include "platform/file/file.h"

namespace core::storage::staging {

// What a file holds once it is written: its size and the SHA-256 of its bytes
// (64 lower-case hex digits).
struct Written {
  std::uint64_t size = 0;
  std::string sha256;
};

// One file being written.
class StagedFile {
 public:
  // Creates `path` (read and write for all, less the process's umask) or cuts
  // it to empty. Throws std::system_error ("create <path>") when it cannot be
  // opened, or when it is not a regular file.
  explicit StagedFile(std::string path);
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Appends `bytes`. Throws std::system_error ("write <path>"); the file may then
  // hold part of what was given.
  void write(std::string_view bytes);

  // Writes what is still buffered, closes the file and answers what it holds.
  // Call once. Throws std::system_error ("write <path>").
  Written close();

 private:
  void flush();

  static constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 16;

  std::string path_;
  platform::file::OutputFile file_;
  core::digest::Sha256 digest_;
  std::string buffer_;
  std::uint64_t size_ = 0;
};

// Writes `bytes` as the whole content of `path` (see StagedFile).
Written write_file(const std::string& path, std::string_view bytes);

}  // namespace core::storage::staging
