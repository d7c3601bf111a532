#include "core/storage/sei.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "core/shell/digest.h"
#include "base/numtext.h"
#include "core/storage/csv.h"
#include "platform/local_time/local_time.h"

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

ClipFile::ClipFile(const std::string& path, core::digest::Sha256* digest) : digest_(digest) {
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

ClipReading read_clip(const std::string& vid_path) {
  core::digest::Sha256 digest;
  std::optional<internal::ClipFile> file;
  ClipReading reading;
  reading.records = or_nothing(
      [&] {
        file.emplace(vid_path, &digest);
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

// ---------------------------------------------------------------------------
// Telemetry tables

namespace {

using pb::FieldDescriptor;

void append_scalar(std::string& out, const FieldDescriptor* field, const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return;
  switch (field->type()) {
    case FieldDescriptor::TYPE_BOOL: {
      const bool truth = std::visit(
          [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return !v.empty();
            else if constexpr (std::is_same_v<T, std::monostate>) return false;
            else return v != 0;
          },
          value);
      out += truth ? "true" : "false";
      return;
    }
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE: {
      double number;
      if (const auto* d = std::get_if<double>(&value)) number = *d;
      else if (const auto* i = std::get_if<std::int64_t>(&value)) number = static_cast<double>(*i);
      else if (const auto* u = std::get_if<std::uint64_t>(&value)) number = static_cast<double>(*u);
      else if (const auto* b = std::get_if<bool>(&value)) number = *b ? 1.0 : 0.0;
      else return;  // not a number
      out += field->name() == "vehicle_speed_mps" ? numtext::printf_f(number, 2) : numtext::printf_g(number, 16);
      return;
    }
    case FieldDescriptor::TYPE_ENUM:
      if (const pb::EnumDescriptor* type = field->enum_type()) {
        std::optional<std::int64_t> number;
        if (const auto* i = std::get_if<std::int64_t>(&value)) number = *i;
        else if (const auto* u = std::get_if<std::uint64_t>(&value); u && *u <= INT64_MAX) number = *u;
        if (number && *number >= INT_MIN && *number <= INT_MAX) {
          if (const pb::EnumValueDescriptor* named = type->FindValueByNumber(static_cast<int>(*number))) {
            out += named->name();
            return;
          }
        }
      }
      break;
    default:
      break;
  }
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) out += v;
        else if constexpr (std::is_same_v<T, bool>) out += v ? "True" : "False";
        else if constexpr (std::is_same_v<T, double>) out += numtext::shortest_repr(v);
        else if constexpr (std::is_same_v<T, std::monostate>) return;
        else out += std::to_string(v);
      },
      value);
}

// The value of a singular field, or element `index` of a repeated one.
FieldValue read_value(const pb::Message& message, const FieldDescriptor* field, int index) {
  const pb::Reflection* r = message.GetReflection();
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::int64_t{rep ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field)};
    case FieldDescriptor::CPPTYPE_INT64:
      return std::int64_t{rep ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field)};
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::uint64_t{rep ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field)};
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::uint64_t{rep ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field)};
    case FieldDescriptor::CPPTYPE_FLOAT:
      return double{rep ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field)};
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field);
    case FieldDescriptor::CPPTYPE_ENUM:
      return std::int64_t{rep ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field)};
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return std::monostate{};  // a nested message is not a table value
}

void append_field(std::string& out, const pb::Message& message, const FieldDescriptor* field) {
  if (field->label() == FieldDescriptor::LABEL_REPEATED) {
    const int count = message.GetReflection()->FieldSize(message, field);
    for (int i = 0; i < count; ++i) {
      if (i != 0) out.push_back(';');
      append_scalar(out, field, read_value(message, field, i));
    }
    return;
  }
  append_scalar(out, field, read_value(message, field, -1));
}

// A file written through a buffer; every failure throws std::system_error.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) throw std::system_error(errno, std::generic_category(), "create " + path);
  }
  ~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      throw std::system_error(errno, std::generic_category(), "write " + path_);
  }
  void close() {
    std::FILE* file = std::exchange(file_, nullptr);
    if (std::fclose(file) != 0) throw std::system_error(errno, std::generic_category(), "write " + path_);
  }

 private:
  std::string path_;
  std::FILE* file_;
};

}  // namespace

std::string _format_scalar_value(const FieldDescriptor* field, const FieldValue& value) {
  std::string out;
  append_scalar(out, field, value);
  return out;
}

std::string _format_field_value(const pb::Message& message, const FieldDescriptor* field) {
  std::string out;
  append_field(out, message, field);
  return out;
}

void write_sei_csv(std::span<const SeiMetadata> messages, const std::string& csv_path) {
  const pb::Descriptor* type = SeiMetadata::descriptor();
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < type->field_count(); ++i) fields.push_back(type->field(i));

  OutputFile file(csv_path);
  std::string row;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) row.push_back(',');
    csv::append_cell(row, fields[i]->name());
  }
  row += csv::RECORD_END;
  file.write(row);

  std::string cell;
  for (const SeiMetadata& message : messages) {
    row.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) row.push_back(',');
      cell.clear();
      append_field(cell, message, fields[i]);
      csv::append_cell(row, cell);
    }
    row += csv::RECORD_END;
    file.write(row);
  }
  file.close();
}

// ---------------------------------------------------------------------------
// GPS sampling and day logs

std::vector<GpsPoint> sample_trip_points(std::span<const TripClip> clips) {
  std::vector<GpsPoint> points;
  for (const TripClip& clip : clips) {
    for (std::size_t i = 0; i < clip.messages.size(); i += SEI_FPS) {
      const SeiMetadata& frame = clip.messages[i];
      if (frame.latitude_deg() == 0 && frame.longitude_deg() == 0) continue;  // no fix (-0.0 too)
      const double ms = (clip.start + static_cast<double>(i) / SEI_FPS) * 1000;
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (!(std::fabs(ms) < 9223372036854775808.0)) throw std::out_of_range("clip start time out of range");
      const auto time = static_cast<std::int64_t>(ms);
      GpsPoint point;
      point.sys_time = time;
      point.time = time;
      point.lat = frame.latitude_deg();
      point.lon = frame.longitude_deg();
      point.speed = numtext::round_decimals(frame.vehicle_speed_mps(), 2);
      points.push_back(point);
    }
  }
  std::stable_sort(points.begin(), points.end(),
                   [](const GpsPoint& a, const GpsPoint& b) { return a.time < b.time; });
  return points;
}

std::vector<double> speed_samples_kmh(std::span<const SeiMetadata> messages) {
  std::vector<double> samples;
  if (messages.empty()) return samples;
  const std::size_t n = messages.size();
  std::size_t indices[] = {0, n / 2, n - 1};
  for (std::size_t k = 0; k < 3; ++k) {
    if (k != 0 && indices[k] == indices[k - 1]) continue;
    const double mps = messages[indices[k]].vehicle_speed_mps();
    samples.push_back(numtext::round_decimals(mps * 3.6, 2));
  }
  return samples;
}

std::string gps_row(const GpsPoint& p) {
  std::string row;
  auto integer = [&row](std::int64_t v) { row += std::to_string(v); };
  auto number = [&row](double v) { row += numtext::shortest_repr(v); };
  integer(p.sys_time);
  row.push_back(',');
  integer(p.time);
  row.push_back(',');
  number(p.lat);
  row.push_back(',');
  number(p.lon);
  row.push_back(',');
  integer(p.alt);
  row.push_back(',');
  number(p.speed);
  row.push_back(',');
  integer(p.climb);
  row.push_back(',');
  integer(p.hor_error);
  row.push_back(',');
  integer(p.ver_error);
  return row;
}

namespace {

// "YYYY-MM-DD" of an epoch-millisecond time in the machine's time zone.
std::string local_day(std::int64_t time_ms) {
  std::int64_t seconds = time_ms / 1000;
  if (time_ms % 1000 < 0) --seconds;  // floor: -1 ms is the day before the epoch's second
  const auto t = static_cast<std::time_t>(seconds);
  const std::optional<std::tm> tm = platform::local_time::of(t);
  char text[32];
  if (!tm || std::strftime(text, sizeof text, "%Y-%m-%d", &*tm) == 0)
    throw std::out_of_range("GPS time outside the calendar");
  return text;
}

}  // namespace

std::vector<std::string> write_day_gps_logs(std::span<const GpsPoint> points, const std::string& out_dir) {
  ::tzset();  // the zone may have changed since the last call
  std::map<std::string, std::string> day_texts;  // ordered: "YYYY-MM-DD" sorts as dates
  for (const GpsPoint& point : points) {
    std::string& text = day_texts[local_day(point.time)];
    text += gps_row(point);
    text.push_back('\n');
  }
  std::vector<std::string> paths;
  for (const auto& [day, text] : day_texts) {
    const std::string name = day + "-" + digest::sha256_hex(text).substr(0, 8) + ".log";
    const std::string path = (std::filesystem::path(out_dir) / name).string();
    // Written as the exact bytes that were hashed (LF line ends everywhere).
    OutputFile file(path);
    file.write(text);
    file.close();
    paths.push_back(path);
  }
  return paths;
}

}  // namespace core::storage::sei
