/*
 * Checks SHA-256 hex digests against two known answers, then uses the in-memory hash as the
 * reference for the file hash.
 */
#include "core/shell/digest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(core::digest::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::digest::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, FileMatchesBytesAndMissingFileThrows) {
  korvo_test::TempDir dir;
  std::string bytes(3 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so neighbouring power-of-two blocks differ and a
  // repeated or swapped one changes the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  EXPECT_EQ(core::digest::sha256_file_hex(dir / "f"), core::digest::sha256_hex(bytes));
  EXPECT_THROW(core::digest::sha256_file_hex(dir / "missing"), std::system_error);
}

}  // namespace
