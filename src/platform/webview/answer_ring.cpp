#include "platform/webview/answer_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace platform::webview::internal {
namespace {

constexpr std::size_t RECORD = 16;  // position and size
// The largest ring a page accepts: the host makes far smaller ones.
constexpr std::size_t LARGEST = std::size_t(1) << 30;

// The bytes a record of a `size`-byte text takes: position and size, the text
// and its zero byte, padded to 8 bytes.
std::uint64_t record_bytes(std::uint64_t size) { return RECORD + ((size + 1 + 7) & ~std::uint64_t(7)); }

// Closes `fd` (when there is one) and throws the failure of the call just made.
[[noreturn]] void fail(const char* what, int fd = -1) {
  const int error = errno;
  if (fd >= 0) close(fd);
  throw std::system_error(error, std::generic_category(), what);
}

// Maps the whole of `fd`; closes it when that fails.
unsigned char* map_shared(int fd, std::size_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) fail("mapping the answer ring", fd);
  return static_cast<unsigned char*>(memory);
}

}  // namespace

AnswerRing::AnswerRing(int fd, unsigned char* memory, std::size_t capacity)
    : fd_(fd), memory_(memory), capacity_(capacity) {}

AnswerRing::~AnswerRing() {
  munmap(memory_, HEAD + capacity_);
  close(fd_);
}

std::unique_ptr<AnswerRing> AnswerRing::create(std::size_t capacity) {
  if (capacity == 0 || capacity % 8 != 0 || capacity > LARGEST) {
    throw std::invalid_argument("an answer ring's size must be a multiple of 8 up to 1 GiB");
  }
  int fd = memfd_create("dovrel-answers", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) fail("making the answer ring");
  // Sealed at its size: the page's process can make neither side's mapping
  // point past the file's end.
  if (ftruncate(fd, static_cast<off_t>(HEAD + capacity)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    fail("making the answer ring", fd);
  }
  return std::unique_ptr<AnswerRing>(new AnswerRing(fd, map_shared(fd, HEAD + capacity), capacity));
}

std::unique_ptr<AnswerRing> AnswerRing::map(int fd) {
  struct stat info {};
  const int seals = fcntl(fd, F_GET_SEALS);
  if (fstat(fd, &info) != 0) fail("reading the answer ring", fd);
  const auto size = static_cast<std::size_t>(info.st_size);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || size <= HEAD || size > HEAD + LARGEST ||
      (size - HEAD) % 8 != 0) {
    close(fd);
    throw std::invalid_argument("not an answer ring");
  }
  return std::unique_ptr<AnswerRing>(new AnswerRing(fd, map_shared(fd, size), size - HEAD));
}

std::uint64_t& AnswerRing::read_up_to() const { return *reinterpret_cast<std::uint64_t*>(memory_); }

std::optional<std::uint64_t> AnswerRing::put(std::string_view text) {
  const std::uint64_t need = record_bytes(text.size());
  if (need > capacity_) return std::nullopt;
  // The page's word is trusted only within what this side wrote: were the page's
  // process to write nonsense, it would only lose its own answers.
  const std::uint64_t seen = std::atomic_ref(read_up_to()).load(std::memory_order_acquire);
  if (seen > read_ && seen <= written_) read_ = seen;
  // A record starts the next lap when it would run past the ring's end, and when
  // all is read, so that the pages in use stay few.
  std::uint64_t at = written_;
  if (read_ == written_ || at % capacity_ + need > capacity_) at = (at + capacity_ - 1) / capacity_ * capacity_;
  if (read_ != written_ && at + need > read_ + capacity_) return std::nullopt;
  if (at + need > LAST_POSITION) return std::nullopt;
  unsigned char* record = memory_ + HEAD + at % capacity_;
  const std::uint64_t words[2] = {at, text.size()};
  std::memcpy(record, words, RECORD);
  std::memcpy(record + RECORD, text.data(), text.size());
  record[RECORD + text.size()] = 0;
  written_ = at + need;
  return at;
}

std::optional<std::string_view> AnswerRing::find(std::uint64_t position) const {
  if (position % 8 != 0 || position >= LAST_POSITION) return std::nullopt;
  if (position < std::atomic_ref(read_up_to()).load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t offset = position % capacity_;
  if (offset + RECORD > capacity_) return std::nullopt;
  const unsigned char* record = memory_ + HEAD + offset;
  std::uint64_t words[2];
  std::memcpy(words, record, RECORD);
  if (words[0] != position || words[1] >= capacity_ - offset - RECORD) return std::nullopt;
  if (record[RECORD + words[1]] != 0) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(record + RECORD), words[1]);
}

void AnswerRing::mark_read(std::uint64_t position, std::size_t size) {
  // Release: the host writes over this record only after the text was read.
  std::atomic_ref(read_up_to()).store(position + record_bytes(size), std::memory_order_release);
}

}  // namespace platform::webview::internal
