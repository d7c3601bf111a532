#include "core/storage/sei.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "core/shell/digest.h"

namespace core::storage::sei {

namespace pb = google::protobuf;

void register_schema() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      GOOGLE_PROTOBUF_VERIFY_VERSION;
    } catch (const pb::FatalException& e) {
      throw std::runtime_error(std::string("telemetry schema refused by the Protocol Buffers runtime: ") +
                               e.message());
    }
    // Builds the message type and its two enum types in the default pool.
    (void)SeiMetadata::descriptor();
  });
}

// ---------------------------------------------------------------------------
// Extraction

namespace internal {

namespace {

constexpr std::int64_t MAX_OFFSET = std::numeric_limits<std::int64_t>::max();

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// The NAL unit type of SEI, and the SEI payload type "user data unregistered".
constexpr unsigned NAL_ID_SEI = 6;
constexpr unsigned NAL_SEI_ID_USER_DATA_UNREGISTERED = 5;

// Writes `data` without emulation-prevention bytes into `out`.
void strip_into(std::string_view data, std::string& out) {
  out.clear();
  out.reserve(data.size());
  std::size_t copied_to = 0;  // bytes before this are already in `out`
  int zeros = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == 0x03 && zeros >= 2) {
      out.append(data, copied_to, i - copied_to);
      copied_to = i + 1;
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
  }
  out.append(data, copied_to);
}

// Writes the payload of a telemetry unit into `out`; false when it has none.
bool payload_into(std::string_view nal, std::string& out) {
  if (nal.size() < 2) return false;
  // Index 3 up to the next-to-last index: 0x42 bytes, then the 0x69 that ends the marker.
  for (std::size_t i = 3; i + 1 < nal.size(); ++i) {
    const auto byte = static_cast<unsigned char>(nal[i]);
    if (byte == 0x42) continue;
    if (byte != 0x69) return false;
    strip_into(nal.substr(i + 1, nal.size() - 1 - (i + 1)), out);
    return true;
  }
  return false;
}

}  // namespace

ClipFile::ClipFile(const std::string& path, core::digest::Sha256* digest, platform::file::ReadAhead read_ahead)
    : digest_(digest) {
  // A FIFO put in the clip's place must not block the open; it is refused like
  // every file that is not a regular one.
  platform::file::OpenError error;
  file_ = platform::file::InputFile::open(path, platform::file::FinalLink::kFollow, error);
  if (!file_.is_open()) {
    if (error.step == platform::file::OpenStep::kOpen) throw std::system_error(error.error, "open " + path);
    const std::error_code reason =
        error.step == platform::file::OpenStep::kType ? std::make_error_code(std::errc::invalid_argument) : error.error;
    throw std::system_error(reason, "not a readable regular file: " + path);
  }
  size_ = static_cast<std::int64_t>(file_.size());
  // Only a hint: a system that does not take it reads the file all the same.
  if (read_ahead != platform::file::ReadAhead::kNormal) (void)file_.advise(read_ahead);
  // No block larger than the file (a small clip takes small memory); at least
  // a page, for a file that grows while it is read to its end.
  block_capacity_ = static_cast<std::size_t>(
      std::clamp<std::int64_t>(size_, 4096, static_cast<std::int64_t>(READ_BLOCK_BYTES)));
}

void ClipFile::skip(std::int64_t count) {
  if (count > MAX_OFFSET - position_) throw BoxWalkError("atom size beyond the largest file offset");
  position_ += count;
}

bool ClipFile::next_block() {
  if (at_end_) return false;
  if (!block_) block_ = std::make_unique<char[]>(block_capacity_);
  const std::int64_t start = block_start_ + static_cast<std::int64_t>(block_size_);
  std::error_code error;
  const std::size_t n = file_.read_at(static_cast<std::uint64_t>(start), block_.get(), block_capacity_, error);
  if (error) throw std::system_error(error, "read");
  if (n == 0) {
    at_end_ = true;
    return false;
  }
  if (digest_ != nullptr) digest_->update(block_.get(), n);
  block_start_ = start;
  block_size_ = n;
  return true;
}

std::size_t ClipFile::read(void* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count && position_ < size_) {
    const std::int64_t block_end = block_start_ + static_cast<std::int64_t>(block_size_);
    if (position_ >= block_end) {
      // Ahead of the block in memory: read on, block after block.
      if (!next_block()) break;
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(count - done), size_ - position_));
    std::size_t n;
    if (position_ >= block_start_) {
      n = std::min(want, static_cast<std::size_t>(block_end - position_));
      std::memcpy(static_cast<char*>(out) + done, block_.get() + (position_ - block_start_), n);
    } else {
      // Behind it: bytes read before, asked for again.
      std::error_code error;
      n = file_.read_at(static_cast<std::uint64_t>(position_), static_cast<char*>(out) + done,
                        std::min<std::size_t>(want, static_cast<std::size_t>(block_start_ - position_)), error);
      if (error) throw std::system_error(error, "read");
      if (n == 0) break;
    }
    done += n;
    position_ += static_cast<std::int64_t>(n);
  }
  return done;
}

void ClipFile::read_to_end() {
  while (next_block()) {
  }
}

bool _has_moov(ClipFile& file) {
  const std::int64_t file_size = file.size();
  std::int64_t offset = 0;
  while (offset <= file_size - 8) {
    unsigned char header[8];
    file.seek(offset);
    if (file.read(header, 8) < 8) return false;
    if (std::string_view(reinterpret_cast<const char*>(header + 4), 4) == "moov") return true;
    std::uint64_t size = be32(header);
    if (size == 1) {
      unsigned char large[8];
      if (file.read(large, 8) < 8) return false;
      size = be64(large);
    }
    // Compared without forming offset + size, which may not fit.
    if (size < 8 || size > static_cast<std::uint64_t>(file_size - offset)) return false;
    offset += static_cast<std::int64_t>(size);
  }
  return false;
}

std::pair<std::int64_t, std::int64_t> _find_mdat(ClipFile& file) {
  file.seek(0);
  for (;;) {
    unsigned char header[8];
    if (file.read(header, 8) < 8) throw BoxWalkError("mdat atom not found");
    std::uint64_t box_size = be32(header);
    std::uint64_t header_size = 8;
    if (box_size == 1) {
      unsigned char large[8];
      if (file.read(large, 8) < 8) throw BoxWalkError("truncated extended atom size");
      box_size = be64(large);
      header_size = 16;
    }
    const std::int64_t position = file.position();
    if (std::string_view(reinterpret_cast<const char*>(header + 4), 4) == "mdat") {
      if (box_size == 0) return {position, 0};
      if (box_size < header_size)
        return {position, static_cast<std::int64_t>(box_size) - static_cast<std::int64_t>(header_size)};
      const std::uint64_t payload = box_size - header_size;
      if (payload > static_cast<std::uint64_t>(MAX_OFFSET - position))
        throw BoxWalkError("atom size beyond the largest file offset");
      return {position, static_cast<std::int64_t>(payload)};
    }
    if (box_size < header_size) throw BoxWalkError("invalid MP4 atom size");
    const std::uint64_t skip = box_size - header_size;
    if (skip > static_cast<std::uint64_t>(MAX_OFFSET)) throw BoxWalkError("atom size beyond the largest file offset");
    file.skip(static_cast<std::int64_t>(skip));
  }
}

_iter_nals::_iter_nals(ClipFile& file, std::int64_t offset, std::int64_t size) : file_(file), size_(size) {
  file_.seek(offset);
}

bool _iter_nals::next(std::string& unit) {
  while (!done_ && (size_ == 0 || consumed_ < size_)) {
    // The length prefix and the unit's first 2 bytes in one read.
    unsigned char head[6];
    const std::int64_t start = file_.position();
    const std::size_t got = file_.read(head, sizeof head);
    if (got < 4) break;
    const std::uint32_t length = be32(head);
    consumed_ += 4 + std::int64_t{length};
    if (length < 2) {
      file_.seek(start + 4 + length);
      continue;
    }
    if (got < 6) break;
    if ((head[4] & 0x1F) != NAL_ID_SEI || head[5] != NAL_SEI_ID_USER_DATA_UNREGISTERED) {
      file_.seek(start);
      file_.skip(4 + std::int64_t{length});
      continue;
    }
    // A telemetry unit: its length is checked against what the file holds before
    // any memory is taken, so a hostile length cannot make us allocate.
    const std::int64_t rest = std::int64_t{length} - 2;
    if (rest > file_.size() - file_.position()) break;
    unit.resize(length);
    unit[0] = static_cast<char>(head[4]);
    unit[1] = static_cast<char>(head[5]);
    if (file_.read(unit.data() + 2, static_cast<std::size_t>(rest)) < static_cast<std::size_t>(rest)) break;
    return true;
  }
  done_ = true;
  return false;
}

std::optional<std::string> _extract_proto_payload(std::string_view nal) {
  std::string payload;
  if (!payload_into(nal, payload)) return std::nullopt;
  return payload;
}

std::string _strip_emulation_prevention_bytes(std::string_view data) {
  std::string out;
  strip_into(data, out);
  return out;
}

}  // namespace internal

namespace {

// The telemetry of a clip through `file`. The walk only moves forward through
// the file (the `mdat` and its units) before the top-level headers are checked
// for a `moov` from the start again: the units are read in one pass, and the
// headers are a few bytes each. Throws what the steps throw.
std::vector<SeiMetadata> walk_clip(internal::ClipFile& file) {
  using namespace internal;
  const auto [offset, size] = _find_mdat(file);
  std::vector<SeiMetadata> records;
  _iter_nals units(file, offset, size);
  std::string unit;
  std::string payload;
  while (units.next(unit)) {
    if (!payload_into(unit, payload) || payload.empty() || payload.size() > INT_MAX) continue;
    SeiMetadata& record = records.emplace_back();
    if (!record.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) records.pop_back();
  }
  if (!_has_moov(file)) return {};
  return records;
}

// Runs `read` and answers its result, or `fallback` for every clip that cannot
// be read: a read error, a broken box walk, exhausted memory.
template <typename Read, typename Result>
Result or_nothing(Read&& read, Result fallback) {
  try {
    return read();
  } catch (const std::system_error&) {
  } catch (const internal::BoxWalkError&) {
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fallback;
}

}  // namespace

std::vector<SeiMetadata> extract_sei_messages(const std::string& vid_path) {
  return or_nothing(
      [&] {
        internal::ClipFile file(vid_path);
        return walk_clip(file);
      },
      std::vector<SeiMetadata>{});
}

ClipReading read_clip(const std::string& vid_path, platform::file::ReadAhead read_ahead) {
  core::digest::Sha256 digest;
  std::optional<internal::ClipFile> file;
  ClipReading reading;
  reading.records = or_nothing(
      [&] {
        file.emplace(vid_path, &digest, read_ahead);
        return walk_clip(*file);
      },
      std::vector<SeiMetadata>{});
  if (reading.records.empty()) return ClipReading{};
  // A clip with telemetry that cannot be read to its end has no digest: that
  // fails the preparation, never passes as a clip without telemetry.
  file->read_to_end();
  reading.sha256 = digest.hex();
  return reading;
}

}  // namespace core::storage::sei
