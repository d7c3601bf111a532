// The answer ring from both of its sides in one process: the host's ring and a
// second mapping of its memory file, as the page's web process has it.
#include "platform/webview/answer_ring.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace {

using platform::webview::internal::AnswerRing;

struct Ring {
  explicit Ring(std::size_t capacity)
      : host(AnswerRing::create(capacity)), page(AnswerRing::map(fcntl(host->fd(), F_DUPFD_CLOEXEC, 0))) {}

  // The text at `position`, which the page's module reads as a C string.
  std::optional<std::string> take(std::uint64_t position) {
    std::optional<std::string> text;
    bool ended = false;
    if (!page->take(position, [&](std::string_view t) {
          text = std::string(t);
          ended = t.data()[t.size()] == '\0';
        })) {
      return std::nullopt;
    }
    EXPECT_TRUE(ended) << "no zero byte after the text at " << position;
    return text;
  }

  std::unique_ptr<AnswerRing> host;
  std::unique_ptr<AnswerRing> page;
};

std::string text_of(std::size_t size, char first) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

TEST(AnswerRing, AnswersArriveWholeInTheOrderWritten) {
  Ring ring(4096);
  EXPECT_EQ(ring.page->capacity(), 4096u);
  for (int lap = 0; lap < 5; ++lap) {
    // Sizes around the padding, and answers written ahead of their reading.
    std::vector<std::pair<std::uint64_t, std::string>> written;
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 700u, 1000u}) {
      std::string text = text_of(size, char('a' + lap));
      std::optional<std::uint64_t> at = ring.host->put(text);
      ASSERT_TRUE(at) << "lap " << lap << ", size " << size;
      EXPECT_EQ(*at % 8, 0u);
      written.emplace_back(*at, text);
    }
    for (const auto& [at, text] : written) EXPECT_EQ(ring.take(at), text) << "lap " << lap << " at " << at;
  }
}

TEST(AnswerRing, StartsAgainAtTheBeginningOnceAllIsRead) {
  Ring ring(1024);
  auto first = ring.host->put(text_of(100, 'a'));
  ASSERT_TRUE(first);
  ASSERT_TRUE(ring.take(*first));
  auto second = ring.host->put(text_of(900, 'b'));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second % 1024, 0u);
  EXPECT_GT(*second, *first);
  EXPECT_EQ(ring.take(*second), text_of(900, 'b'));
}

TEST(AnswerRing, NoRoomUntilThePageHasReadAndNoRecordRunsPastTheEnd) {
  Ring ring(1024);
  auto a = ring.host->put(text_of(300, 'a'));  // 0..320
  auto b = ring.host->put(text_of(300, 'b'));  // 320..640
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(ring.host->put(text_of(1009, 'x'))) << "larger than the ring";
  EXPECT_FALSE(ring.host->put(text_of(400, 'c'))) << "the room left is split by the ring's end";
  ASSERT_EQ(ring.take(*a), text_of(300, 'a'));
  // 640..1064 would run past the end and the next lap's start is not read yet.
  EXPECT_FALSE(ring.host->put(text_of(400, 'c')));
  auto small = ring.host->put(text_of(100, 'd'));  // fits before the end
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, 640u);
  ASSERT_EQ(ring.take(*b), text_of(300, 'b'));
  ASSERT_EQ(ring.take(*small), text_of(100, 'd'));
  auto c = ring.host->put(text_of(400, 'c'));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c % 1024, 0u);
  EXPECT_EQ(ring.take(*c), text_of(400, 'c'));
}

TEST(AnswerRing, OnlyAnUnreadAnswersOwnPositionReadsIt) {
  Ring ring(1024);
  auto a = ring.host->put(text_of(50, 'a'));
  auto b = ring.host->put(text_of(50, 'b'));
  auto c = ring.host->put(text_of(50, 'c'));
  ASSERT_TRUE(a && b && c);
  for (std::uint64_t forged : {*b + 8, *b + 1, *c + 4096, std::uint64_t(1) << 60, AnswerRing::LAST_POSITION}) {
    EXPECT_FALSE(ring.take(forged)) << forged;
  }
  // Reading b frees a, which its page never read (a page that went away).
  EXPECT_EQ(ring.take(*b), text_of(50, 'b'));
  EXPECT_FALSE(ring.take(*a));
  EXPECT_FALSE(ring.take(*b)) << "read twice";
  EXPECT_EQ(ring.take(*c), text_of(50, 'c'));
  // Once written over, an old position reads nothing.
  auto d = ring.host->put(text_of(50, 'd'));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d % 1024, 0u);
  EXPECT_FALSE(ring.take(*a));
  EXPECT_EQ(ring.take(*d), text_of(50, 'd'));
}

// The page's module reads each text up to its zero byte: a text never lacks it,
// and never has it past the ring's end.
TEST(AnswerRing, EveryTextEndsWithAZeroByteWithinTheRing) {
  Ring ring(1024);
  EXPECT_FALSE(ring.host->put(text_of(1008, 'x'))) << "its zero byte would lie past the ring's end";
  auto whole = ring.host->put(text_of(1007, 'a'));  // the record and its zero byte fill the ring
  ASSERT_TRUE(whole);
  EXPECT_EQ(ring.take(*whole), text_of(1007, 'a'));
  // The page's process can write over the zero byte; the record then reads as none.
  auto next = ring.host->put(text_of(8, 'b'));
  ASSERT_TRUE(next);
  void* shared = mmap(nullptr, AnswerRing::HEAD + 1024, PROT_READ | PROT_WRITE, MAP_SHARED, ring.host->fd(), 0);
  ASSERT_NE(shared, MAP_FAILED);
  static_cast<char*>(shared)[AnswerRing::HEAD + *next % 1024 + 16 + 8] = 'b';
  EXPECT_FALSE(ring.take(*next));
  munmap(shared, AnswerRing::HEAD + 1024);
}

// The page's process writes the word the host reads. Whatever it writes there,
// the host keeps every record within the ring and goes on once the page reads
// again: nonsense costs only the page's own answers.
TEST(AnswerRing, NonsenseFromThePageCostsOnlyThePagesOwnAnswers) {
  Ring ring(1024);
  void* shared = mmap(nullptr, AnswerRing::HEAD, PROT_READ | PROT_WRITE, MAP_SHARED, ring.host->fd(), 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* word = static_cast<std::uint64_t*>(shared);
  std::uint64_t end = 0;
  for (std::uint64_t nonsense : {~std::uint64_t(0), std::uint64_t(3), std::uint64_t(1) << 40, std::uint64_t(0),
                                 std::uint64_t(4)}) {
    *word = nonsense;
    for (int i = 0; i < 12; ++i) {
      if (std::optional<std::uint64_t> at = ring.host->put(text_of(200, 'm'))) {
        EXPECT_EQ(*at % 8, 0u);
        EXPECT_LE(*at % 1024 + 224, 1024u) << "past the ring's end";
        EXPECT_GE(*at, end) << "behind what was written";
        end = *at + 224;
      }
    }
    *word = end;  // the page has read everything
    std::optional<std::uint64_t> at = ring.host->put(text_of(300, 'z'));
    ASSERT_TRUE(at) << nonsense;
    EXPECT_EQ(ring.take(*at), text_of(300, 'z')) << nonsense;
    end = *at + 320;
  }
  munmap(shared, AnswerRing::HEAD);
}

TEST(AnswerRing, APageMapsOnlyASealedRing) {
  korvo_test::TempDir dir;
  struct Case {
    const char* what;
    int fd;
  };
  const std::string plain = (dir.path() / "plain").string();
  int file = open(plain.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(ftruncate(file, AnswerRing::HEAD + 1024), 0);
  int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_GE(unsealed, 0);
  ASSERT_EQ(ftruncate(unsealed, AnswerRing::HEAD + 1024), 0);
  int empty = memfd_create("empty", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(empty, 0);
  ASSERT_EQ(fcntl(empty, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  for (const Case& c : {Case{"a file", file}, Case{"an unsealed memory file", unsealed},
                        Case{"an empty memory file", empty}}) {
    EXPECT_THROW(AnswerRing::map(c.fd), std::invalid_argument) << c.what;
  }
  EXPECT_THROW(AnswerRing::create(1000 + 4), std::invalid_argument);
  EXPECT_THROW(AnswerRing::create(0), std::invalid_argument);
  // Sealed: the file keeps its size, so neither side's mapping can end up past it.
  auto ring = AnswerRing::create(1024);
  EXPECT_NE(ftruncate(ring->fd(), 10), 0);
  EXPECT_NE(ftruncate(ring->fd(), 1 << 20), 0);
}

}  // namespace
