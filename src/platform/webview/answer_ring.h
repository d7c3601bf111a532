// Memory that a window's host shares with its page's web process, for the
// answers of page calls that are too large to copy cheaply through the engine's
// own messages. The host writes an answer into the ring and replies to the
// page's post with the answer's position; the page's module (page_module.cpp)
// parses the text where it lies and marks it read.
//
// The ring is one memory file: a head of HEAD bytes, then the records. Positions
// count bytes written since the ring was made; a record lies at position % capacity
// and never runs past the ring's end. A record is its position and its size (two
// 64-bit words), then the text and a zero byte, padded to 8 bytes. The head holds
// one 64-bit word: the position up to which the page has read, which only the
// page writes.
// Everything before a record the page has read counts as read: the page reads
// answers in the order the host writes them, and one it never reads (its page
// went away) is freed by the next one it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace platform::webview::internal {

class AnswerRing {
 public:
  static constexpr std::size_t HEAD = 64;
  // Positions stay below 2^53: the page gets them as script numbers.
  static constexpr std::uint64_t LAST_POSITION = std::uint64_t(1) << 53;

  // Host side: a new ring of `capacity` bytes (a multiple of 8) in a memory file
  // that can be neither shrunk nor grown. Throws std::system_error.
  static std::unique_ptr<AnswerRing> create(std::size_t capacity);
  // Page side: maps the memory file `fd` (which the ring then owns) that the
  // host made. Throws std::system_error, or std::invalid_argument when the file
  // is no ring.
  static std::unique_ptr<AnswerRing> map(int fd);

  AnswerRing(const AnswerRing&) = delete;
  AnswerRing& operator=(const AnswerRing&) = delete;
  ~AnswerRing();

  // The memory file, to hand to the page's process.
  int fd() const { return fd_; }
  std::size_t capacity() const { return capacity_; }

  // Host side: writes `text` and returns its position, or nothing when the ring
  // has no room for it now (the caller then sends the text another way).
  std::optional<std::uint64_t> put(std::string_view text);

  // Page side: calls `read` with the text at `position` (valid only during the
  // call, and followed by a zero byte, so that it can be read as a C string)
  // and marks it read. False, without a call, when no unread answer
  // starts there.
  template <typename Read>
  bool take(std::uint64_t position, Read&& read) {
    std::optional<std::string_view> text = find(position);
    if (!text) return false;
    read(*text);
    mark_read(position, text->size());
    return true;
  }

 private:
  AnswerRing(int fd, unsigned char* memory, std::size_t capacity);
  std::optional<std::string_view> find(std::uint64_t position) const;
  void mark_read(std::uint64_t position, std::size_t size);
  std::uint64_t& read_up_to() const;

  int fd_;
  unsigned char* memory_;
  std::size_t capacity_;
  // Host side.
  std::uint64_t written_ = 0;  // position after the last record written
  std::uint64_t read_ = 0;     // the page's read position as last seen
};

}  // namespace platform::webview::internal
