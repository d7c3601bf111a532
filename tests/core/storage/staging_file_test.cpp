/*
 * Drives the staged-file writer against real files in a temporary folder. Pieces go in through
 * write, and close ends the file and answers its size and digest, which are compared with what the
 * disk then holds. A second test makes creation fail and looks for the path in the error.
 */
#include "core/storage/staging_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/shell/digest.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace staging = core::storage::staging;
namespace fs = std::filesystem;

// Pieces below, at and above the writer's buffer, in every order, end up in
// the file in order; the size and digest answered are the file's.
TEST(StagedFile, PiecesOfAnySizeReachTheFileInOrderWithItsSizeAndDigest) {
  korvo_test::TempDir dir;
  const std::vector<std::vector<std::size_t>> cases = {
      {},
      {1},
      {65535, 1, 1},
      {65536},
      {10, 200000, 3},
      {70000, 70000},
      {40000, 40000, 40000},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const fs::path path = dir / ("f" + std::to_string(c));
    korvo_test::write_file(path, std::string(300000, 'x'));  // cut to empty first
    std::string expected;
    staging::StagedFile file(path.string());
    for (std::size_t size : cases[c]) {
      std::string piece(size, '\0');
      // The letter depends on the position in the whole file, so a lost or swapped piece shifts
      // the alphabet: after 40000 bytes the next piece starts at 40000 % 26 = 12, an 'm'.
      for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (expected.size() + i) % 26);
      file.write(piece);
      expected += piece;
    }
    const staging::Written written = file.close();
    EXPECT_EQ(korvo_test::read_file(path), expected) << c;
    EXPECT_EQ(written.size, expected.size()) << c;
    EXPECT_EQ(written.sha256, core::digest::sha256_hex(expected)) << c;
  }
}

TEST(StagedFile, AFileThatCannotBeCreatedFailsWithItsPath) {
  korvo_test::TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A missing parent, a folder and a pipe without a reader; a plain blocking open of the pipe for
  // writing would wait for ever instead of failing.
  for (const fs::path& path : {dir / "absent" / "t.sei", fs::path(dir.path()), fifo}) {
    try {
      staging::write_file(path.string(), "x");
      ADD_FAILURE() << path;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("create " + path.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

}  // namespace
