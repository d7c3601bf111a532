// Fusion of the telemetry tables of one minute's camera clips into one table on
// one timeline.
//
// All cameras share one GPS receiver, so frames of the same moment carry the
// same `latitude_deg` and `longitude_deg` texts in every camera's table while the
// cameras' frame counters drift apart. Cameras are therefore aligned by equal
// coordinate texts, searched in a window of `internal::SYNC_WINDOW` rows that only moves
// forward, never by frame numbers.
//
// Input tables are the per-clip telemetry tables (see core/storage/sei.h):
// strict UTF-8 comma-separated text, a header record first, cells quoted with
// doubled inner quotes, records ending in CR LF or LF; blank lines are skipped
// and a column a table lacks reads as empty. Every record must have as many
// cells as the header and the header must not name a column twice; anything
// else is a malformed table.
//
// The fused table: UTF-8 without byte-order mark, the 19 columns of
// `internal::FIELD_NAMES`, every record (the header and the last one included) ending in
// CR LF, a cell quoted only when it holds a comma, a double quote, CR or LF.
// Rows: the boundary rows before the base camera's first match, one row per
// row of the base camera (the table with the most rows; on a tie the first one
// labelled "front", else the first), then the boundary rows after its last
// match. Each row takes every telemetry cell from the first of its candidate
// rows (base row first, then matched rows in input order) whose cell is not
// empty; `frame_seq_no` is the row's 0-based position, `source`/`source_seq`
// name the camera and frame number it was taken from, and `matched` lists the
// labels of all candidates joined by "|".
//
// Thread-safety: pure; calls may run on any threads at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::storage::fusion {

// One camera clip of the minute.
struct FusionInput {
  std::string camera;    // the camera label ("front", "back", ...), written as given
  std::string sei_data;  // the whole bytes of the clip's telemetry table
};

// The fused table and the SHA-256 of exactly its bytes (64 lower-case hex digits).
struct FusedTable {
  std::string data;
  std::string sha256;
};

// A table that is not valid UTF-8 or not well-formed comma-separated text.
class MalformedTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fuses the tables of one minute (input order decides ties, the order in which
// cameras contribute values and the order of names in `matched`). Throws
// std::invalid_argument("sei_inputs is empty") for no inputs and
// MalformedTableError for a bad table; there is no partial result.
FusedTable fuse_sei_files(std::span<const FusionInput> sei_inputs);

namespace internal {

// The 16 telemetry columns, in field-number order.
inline constexpr std::array<std::string_view, 16> FIELDS = {
    "version",         "gear_state",       "frame_seq_no",  "vehicle_speed_mps",
    "accelerator_pedal_position", "steering_wheel_angle", "blinker_on_left", "blinker_on_right",
    "brake_applied",   "autopilot_state",  "latitude_deg",  "longitude_deg",
    "heading_deg",     "linear_acceleration_mps2_x", "linear_acceleration_mps2_y",
    "linear_acceleration_mps2_z"};

// The fused table's header: FIELDS, then "source", "source_seq", "matched".
inline constexpr std::array<std::string_view, 19> FIELD_NAMES = {
    "version",         "gear_state",       "frame_seq_no",  "vehicle_speed_mps",
    "accelerator_pedal_position", "steering_wheel_angle", "blinker_on_left", "blinker_on_right",
    "brake_applied",   "autopilot_state",  "latitude_deg",  "longitude_deg",
    "heading_deg",     "linear_acceleration_mps2_x", "linear_acceleration_mps2_y",
    "linear_acceleration_mps2_z", "source", "source_seq", "matched"};

// Rows of the other camera examined for one base row.
inline constexpr std::size_t SYNC_WINDOW = 60;

}  // namespace internal

// ---------------------------------------------------------------------------
// Steps of the fusion, exposed for tests.

// One parsed row: the cell text of every column of internal::FIELDS, empty where the
// table lacks the column. The texts point into the caller's data.
using Row = std::array<std::string_view, internal::FIELDS.size()>;

// Column positions in Row.
inline constexpr std::size_t FRAME_SEQ_NO = 2;
inline constexpr std::size_t LATITUDE = 10;
inline constexpr std::size_t LONGITUDE = 11;

// Matched (base row index, other row index) pairs, both strictly increasing.
using SyncMap = std::vector<std::pair<std::size_t, std::size_t>>;

// A camera's rows with its label.
struct LabeledRows {
  std::span<const Row> rows;
  std::string_view label;
};

// The bytes of the fused table of tables that are already split into rows,
// each camera's rows with its label in input order: the same bytes that
// fuse_sei_files gives for the tables these rows were read from (the caller
// that has just written the tables passes their cells instead of the text).
// Throws std::invalid_argument("sei_inputs is empty") for no cameras.
std::string fuse_rows(std::span<const LabeledRows> cameras);

// The same bytes handed to `write` in pieces as they are made (about 64 KiB
// each, the last one smaller), without holding the whole table. An exception
// from `write` ends the fusion.
void fuse_rows(std::span<const LabeledRows> cameras, const std::function<void(std::string_view)>& write);

// One row of the fused table. `fields[FRAME_SEQ_NO]` holds the taken frame number
// until the table is renumbered on output.
struct FusedRow {
  Row fields;
  std::string_view source;
  std::string_view source_seq;
  std::string matched;
};

// Pairs each base row that has both coordinate texts with the first row of
// `other_rows` in [start, start + window) with equal texts, then moves the start
// past that row; unmatched base rows leave the start where it is.
SyncMap _sync_to_base(std::span<const Row> base_rows, std::span<const Row> other_rows, std::size_t window);

// One fused row per row of the longest non-empty list (the earliest on a tie),
// with the matched rows of the other lists as further candidates.
std::vector<FusedRow> _merge_boundary_rows(std::span<const LabeledRows> labeled_row_lists);

// One fused row from candidate rows (base or sub-base first) and their labels.
FusedRow _coalesce(std::span<const Row* const> rows, std::span<const std::string_view> source_labels);

}  // namespace core::storage::fusion
