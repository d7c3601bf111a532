// SHA-256 digests as lower-case hexadecimal text.
//
// Thread-safety: every function is safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace core::digest {

// Incremental SHA-256; feed bytes with update(), then hex() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far, as 64 lower-case hex digits. Call once.
  std::string hex();

 private:
  void* ctx_;
};

std::string sha256_hex(std::string_view bytes);

// Digest of a whole regular file, read in 1 MiB blocks. Throws std::system_error
// when the file cannot be opened or read, or is not a regular file (a pipe or a
// device in its place is refused without waiting).
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace core::digest
