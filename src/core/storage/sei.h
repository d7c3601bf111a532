// Per-frame telemetry of dashcam clips: reading it out of MP4 files
// (sei_extract.cpp), writing it as telemetry tables (sei_tables.cpp), and
// sampling GPS points and speeds from it for the day logs (sei_day_logs.cpp).
// Tables and day logs are written through the staging folder's one writer
// (core/storage/staging_file.h), which hashes what it writes.
//
// The car embeds one `SeiMetadata` record (src/core/storage/dashcam.proto) per
// video frame, as an H.264 SEI unit of the kind "user data unregistered" inside
// the clip's `mdat` box. Extraction walks the top-level boxes and the
// length-prefixed units of the `mdat` with one open file, passing over every
// unit that is not telemetry after its first 2 bytes; the file is read front
// to back in large blocks meanwhile, once (see internal::ClipFile).
//
// Thread-safety: every function here keeps no state and may run on any thread at
// the same time as any other; the schema's descriptors are only read.
//
// File formats written here (the receiving service reads them byte for byte):
//
// Telemetry table (`write_sei_csv`): UTF-8 without byte-order mark, all ASCII.
// A header record with the 16 `SeiMetadata` field names in declaration order,
// then one record per frame. Cells separated by ","; a cell is quoted only when
// it holds a comma, a double quote, CR or LF (never, for this schema). Every
// record, the last one included, ends with CR LF on every operating system.
// Cell texts: integers in decimal digits; enums by value name (digits for a
// number without a name); bools "true"/"false"; `vehicle_speed_mps` as printf
// "%.2f"; every other float or double as printf "%.16g" (a 32-bit float is
// widened exactly first: 0.1f prints 0.1000000014901161); "inf", "-inf", "nan";
// negative zero keeps its sign ("-0", "-0.00").
//
// GPS day log (`write_day_gps_logs`): one file per local calendar day, named
// "YYYY-MM-DD-<first 8 hex digits of the SHA-256 of the day text>.log". No header;
// one row per `GpsPoint`: its nine values joined by "," (integers in decimal,
// numbers in the shortest text that reads back the same double, always with a
// decimal point or an exponent: 37.5, 25.0, 1e-05, -0.0). Rows end with LF, the
// last one included. The file holds exactly the hashed day text on every
// operating system (LF, not the platform's line end), so the digest in its
// name is also the digest of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/shell/digest.h"
#include "core/storage/dashcam.pb.h"
#include "core/storage/staging_file.h"
#include "platform/file/file.h"

namespace core::storage {

// The telemetry record of one frame, generated from dashcam.proto (the schema
// has no package, so the generated class lives in the global namespace).
using ::SeiMetadata;

}  // namespace core::storage

namespace core::storage::sei {

// Registers the telemetry schema with the process-wide descriptor pool and
// checks that the Protocol Buffers runtime accepts the generated code. Call once
// during module set-up, before any clip is read; later calls do nothing.
// Throws std::runtime_error when the runtime refuses the generated code.
void register_schema();

// ---------------------------------------------------------------------------
// Extraction

// The telemetry records of the clip at `vid_path`, one per telemetry unit that
// decoded, in file (= frame) order. Empty for every unusable clip: unreadable
// file, no top-level `moov` (a recording cut short), a broken box walk, a box size
// that overflows a 64-bit file offset, exhausted memory. Never throws for a bad
// clip; a unit cut off by the end of the file ends the walk with the records
// found before it. The path is used as given: the caller has already checked it.
std::vector<SeiMetadata> extract_sei_messages(const std::string& vid_path);

// ---------------------------------------------------------------------------
// Telemetry tables

// Writes `messages` as a telemetry table (format above) to `csv_path`, creating
// or truncating it. Does not create folders. Throws std::system_error when the
// file cannot be created or written; the file may then hold part of the table.
// Rows are formatted and written one at a time.
void write_sei_csv(std::span<const SeiMetadata> messages, const std::string& csv_path);

// The cell texts of a table's records as they were written, unquoted, for a
// reader that needs the cells but not the text (the fusion of a minute): record
// r's cell c (the columns in the header's order, `names`) is
// text[ends[r * names.size() + c - 1], ends[r * names.size() + c]), the first
// cell starting at 0.
struct TableCells {
  std::vector<std::string_view> names;  // the header's names (the schema's, never freed)
  std::string text;                     // every cell's text, one after the other
  std::vector<std::size_t> ends;        // where each cell ends in `text`

  std::size_t records() const { return names.empty() ? 0 : ends.size() / names.size(); }
  std::string_view cell(std::size_t record, std::size_t column) const {
    const std::size_t at = record * names.size() + column;
    const std::size_t begin = at == 0 ? 0 : ends[at - 1];
    return std::string_view(text).substr(begin, ends[at] - begin);
  }
};

// A telemetry table made in memory: its text as write_sei_csv writes it, and
// its cells.
struct Table {
  std::string text;
  TableCells cells;
};
Table format_table(std::span<const SeiMetadata> messages);

// Writes the table as write_sei_csv does and answers its size and digest, from
// the bytes as they were written. With `cells`, also keeps every cell's text there.
staging::Written write_table(std::span<const SeiMetadata> messages, const std::string& csv_path,
                             TableCells* cells = nullptr);

// A clip read once for an upload set: its telemetry and its digest.
struct ClipReading {
  std::vector<SeiMetadata> records;  // as extract_sei_messages gives them
  std::string sha256;  // of the file's bytes, 64 lower-case hex digits; empty when `records` is
};

// The telemetry of the clip at `vid_path` and the SHA-256 of its bytes, from one
// read of the file front to back. The digest is of the file as read to its end;
// it is taken only for a clip with telemetry. Never throws for a bad clip; a
// clip with telemetry whose later bytes cannot be read throws std::system_error.
// `read_ahead` is passed to the system as the hint for the open file.
ClipReading read_clip(const std::string& vid_path,
                      platform::file::ReadAhead read_ahead = platform::file::ReadAhead::kNormal);

// One value of one field as the table writer sees it: nothing (null), a bool,
// a signed or unsigned integer (enum numbers are signed), a number, a text.
using FieldValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

// The table text of `field`'s value in `message`, from the descriptor alone:
// a repeated field's elements joined by ";" (empty text for no elements), else
// `_format_scalar_value` of the value.
std::string _format_field_value(const google::protobuf::Message& message,
                                const google::protobuf::FieldDescriptor* field);

// The table text of one value of `field`, by the first rule that applies: null
// -> ""; TYPE_BOOL -> "true"/"false"; TYPE_FLOAT/TYPE_DOUBLE -> the value as a
// double ("" when it is not a number) printed "%.2f" for the field named
// "vehicle_speed_mps", else "%.16g"; TYPE_ENUM -> the value's name, or its
// digits when the enum has no such number; anything else -> its plain text.
std::string _format_scalar_value(const google::protobuf::FieldDescriptor* field, const FieldValue& value);

// ---------------------------------------------------------------------------
// GPS sampling and day logs

// Every clip is taken to run at this many frames per second; GPS is sampled at
// every SEI_FPS-th frame (one sample per second of video).
inline constexpr int SEI_FPS = 36;

// One GPS sample; the member order is the column order of a day-log row.
struct GpsPoint {
  std::int64_t sys_time = 0;  // epoch milliseconds of the sampled frame
  std::int64_t time = 0;      // the same value as sys_time
  double lat = 0;             // latitude_deg
  double lon = 0;             // longitude_deg
  std::int64_t alt = 0;       // always 0
  double speed = 0;           // vehicle_speed_mps rounded to two decimals
  std::int64_t climb = 0;     // always 0
  std::int64_t hor_error = 0; // always 0
  std::int64_t ver_error = 0; // always 0

  friend bool operator==(const GpsPoint&, const GpsPoint&) = default;
};

// One clip for `sample_trip_points`: its start as epoch seconds and its records
// in frame order (not copied: they must outlive the call).
struct TripClip {
  double start = 0;
  std::span<const SeiMetadata> messages;
};

// One point per SEI_FPS-th frame (0, 36, 72, ...) of every clip, skipping frames
// whose latitude and longitude are both zero (no fix). A frame's time is
// (start + i / SEI_FPS) x 1000 ms, truncated toward zero. All points sorted by
// time, stably (equal times keep clip order). Throws std::out_of_range when a
// start time gives a time that is not a finite 64-bit millisecond count.
std::vector<GpsPoint> sample_trip_points(std::span<const TripClip> clips);

// Up to three speeds in km/h, rounded to two decimals: of the frames at the
// distinct indices among 0, n / 2 and n - 1 (n = number of records), ascending.
// Empty for no records.
std::vector<double> speed_samples_kmh(std::span<const SeiMetadata> messages);

// Writes one day log (format above) per local calendar day of `points` (in the
// machine's time zone) into the existing folder `out_dir`, replacing files of
// the same name, and returns their paths in ascending day order. Points keep
// their input order within a day. No points: no file, empty list. Throws
// std::system_error when a log cannot be written (the earlier days stay written)
// and std::out_of_range for a time the calendar cannot represent.
std::vector<std::string> write_day_gps_logs(std::span<const GpsPoint> points, const std::string& out_dir);

// A day log as written: its path, size and the SHA-256 of its bytes.
struct DayLog {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

// write_day_gps_logs, answering each log's size and digest with its path.
std::vector<DayLog> write_day_logs(std::span<const GpsPoint> points, const std::string& out_dir);

// The day-log row of one point, without its line end.
std::string gps_row(const GpsPoint& point);

// ---------------------------------------------------------------------------
// Steps of the extraction, exposed for tests.
namespace internal {

// One clip opened for binary reading; closed with the object. Seeking is
// moving `position`; reads past the end of the file come back short.
//
// The file itself is read front to back in blocks of up to READ_BLOCK_BYTES,
// each block once, and every block goes to the digest (when one is given) as
// it is read: a walk that moves forward (the `mdat` header, then its units)
// makes one sequential pass over the file that the drive can read ahead, and
// its many small reads are served from the block in memory. A read behind the
// current block (a walk over the top-level box headers again) is a positioned
// read of just those bytes, which the digest never sees again.
class ClipFile {
 public:
  static constexpr std::size_t READ_BLOCK_BYTES = std::size_t{1} << 20;

  // Throws std::system_error when the file cannot be opened or its size read.
  // `digest`, when given, must outlive the object; it gets the file's bytes in
  // order as the blocks are read. `read_ahead` is the hint given to the system.
  explicit ClipFile(const std::string& path, core::digest::Sha256* digest = nullptr,
                    platform::file::ReadAhead read_ahead = platform::file::ReadAhead::kNormal);
  ClipFile(const ClipFile&) = delete;
  ClipFile& operator=(const ClipFile&) = delete;

  std::int64_t size() const { return size_; }
  std::int64_t position() const { return position_; }
  void seek(std::int64_t offset) { position_ = offset; }
  // Moves the position on by `count` bytes; throws BoxWalkError when the new
  // position would not fit a signed 64-bit offset.
  void skip(std::int64_t count);
  // Reads up to `count` bytes at the position into `out` and moves on by what
  // was read; fewer bytes only at the end of the file. Throws std::system_error.
  std::size_t read(void* out, std::size_t count);
  // Reads the blocks not read yet, to the file's end as it is now, so that the
  // digest has had the whole file. Throws std::system_error.
  void read_to_end();

 private:
  // Reads the next block into memory (and the digest); false at the end of the file.
  bool next_block();

  platform::file::InputFile file_;
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
  core::digest::Sha256* digest_ = nullptr;
  std::unique_ptr<char[]> block_;
  std::size_t block_capacity_ = 0;
  std::int64_t block_start_ = 0;  // file offset of the block in memory
  std::size_t block_size_ = 0;    // its bytes; the next block starts right after it
  bool at_end_ = false;           // a block read found nothing more
};

// A broken box walk: "mdat atom not found", "truncated extended atom size",
// "invalid MP4 atom size", or a size beyond a 64-bit file offset.
class BoxWalkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the top-level boxes in front of a `moov` are all whole and a `moov`
// header lies inside the file (the container was finished).
bool _has_moov(ClipFile& file);

// (payload offset, payload size) of the first top-level `mdat`; the size is 0
// for "to the end of the file" and may be negative (walks nothing). Throws
// BoxWalkError.
std::pair<std::int64_t, std::int64_t> _find_mdat(ClipFile& file);

// The telemetry units of an `mdat` payload, one at a time: every unit that is
// not telemetry is passed over by a seek after its first 2 bytes, and a
// telemetry unit is read whole only when the file still holds all of it.
class _iter_nals {
 public:
  _iter_nals(ClipFile& file, std::int64_t offset, std::int64_t size);
  // The next telemetry unit (header byte included) into `unit`; false at the end
  // of the walk. Throws std::system_error on a read error.
  bool next(std::string& unit);

 private:
  ClipFile& file_;
  std::int64_t size_;
  std::int64_t consumed_ = 0;
  bool done_ = false;
};

// The `SeiMetadata` wire bytes of a telemetry unit: after index 3's run of 0x42
// bytes and the 0x69 that ends it, up to but not including the last byte,
// without emulation-prevention bytes. Nothing when the marker is not there.
std::optional<std::string> _extract_proto_payload(std::string_view nal);

// `data` without H.264 emulation-prevention bytes (a 0x03 after two or more
// zero bytes): 00 00 03 01 -> 00 00 01.
std::string _strip_emulation_prevention_bytes(std::string_view data);

}  // namespace internal

}  // namespace core::storage::sei
