#include "core/storage/fusion.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/shell/digest.h"
#include "core/storage/sei.h"
#include "support/clip_writer.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using korvo_test::read_file;

namespace fusion = core::storage::fusion;
using fusion::FusionInput;
using fusion::Row;

constexpr const char* FUSED_HEADER =
    "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
    "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
    "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z,source,source_seq,matched\r\n";

// One input row: frame number, coordinates, and cells that show which camera a
// fused value came from.
struct R {
  std::string seq, lat, lon, heading = "1", speed = "1.00";
};

std::string table_line(const R& r) {
  return "1,GEAR_DRIVE," + r.seq + "," + r.speed + ",0,0,false,false,false,NONE," + r.lat + "," + r.lon + "," +
         r.heading + ",0,0,0";
}

// A telemetry table with all 16 columns, as the table writer makes it.
std::string table(const std::vector<R>& rows, const std::string& eol = "\r\n") {
  std::string out =
      "version,gear_state,frame_seq_no,vehicle_speed_mps,accelerator_pedal_position,steering_wheel_angle,"
      "blinker_on_left,blinker_on_right,brake_applied,autopilot_state,latitude_deg,longitude_deg,heading_deg,"
      "linear_acceleration_mps2_x,linear_acceleration_mps2_y,linear_acceleration_mps2_z" +
      eol;
  for (const R& r : rows) out += table_line(r) + eol;
  return out;
}

// One fused record (new frame number `n`) for input row `r`.
std::string fused_line(std::size_t n, const R& r, const std::string& source, const std::string& matched) {
  R renumbered = r;
  renumbered.seq = std::to_string(n);
  return table_line(renumbered) + "," + source + "," + r.seq + "," + matched + "\r\n";
}

// Rows with coordinates P0, P1, ... (the same texts in every camera).
std::vector<R> path_rows(std::size_t count, std::size_t first_point = 0, const std::string& heading = "1") {
  std::vector<R> rows;
  for (std::size_t i = 0; i < count; ++i)
    rows.push_back({std::to_string(100 + i), "37." + std::to_string(first_point + i), "-122.5", heading});
  return rows;
}

std::string fuse(const std::vector<FusionInput>& inputs) { return fusion::fuse_sei_files(inputs).data; }

TEST(Fusion, EmptyInputListFails) {
  try {
    fusion::fuse_sei_files({});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sei_inputs is empty");
  }
}

TEST(Fusion, WorkedExample) {
  const R A{"", "37.1", "-122.1"}, B{"", "37.2", "-122.2"}, C{"", "37.3", "-122.3"}, D{"", "37.4", "-122.4"},
      E{"", "37.5", "-122.5"}, Z{"", "36.0", "-121.0"}, X{"", "38.0", "-123.0"};
  auto at = [](R r, std::string seq, std::string heading, std::string speed = "1.00") {
    r.seq = std::move(seq);
    r.heading = std::move(heading);
    r.speed = std::move(speed);
    return r;
  };
  const std::vector<R> back = {at(Z, "500", "180"), at(A, "501", "180"), at(B, "502", "180", "9.99"),
                               at(C, "503", "180"), at(X, "504", "180")};
  // f1's speed is empty: the matched back row b2 fills it.
  const std::vector<R> front = {at(A, "10", "0"), at(B, "11", "0", ""), at(C, "12", "0"), at(D, "13", "0"),
                                at(E, "14", "0")};
  R f1_filled = front[1];
  f1_filled.speed = "9.99";
  const std::string expected = std::string(FUSED_HEADER) + fused_line(0, back[0], "back", "back") +
                               fused_line(1, front[0], "front", "front|back") +
                               fused_line(2, f1_filled, "front", "front|back") +
                               fused_line(3, front[2], "front", "front|back") + fused_line(4, front[3], "front", "front") +
                               fused_line(5, front[4], "front", "front") + fused_line(6, back[4], "back", "back");
  const auto result = fusion::fuse_sei_files(std::vector<FusionInput>{{"back", table(back)}, {"front", table(front)}});
  EXPECT_EQ(result.data, expected);
  EXPECT_EQ(result.sha256, core::digest::sha256_hex(expected));
}

TEST(Fusion, EmptyAndSingleTables) {
  for (const std::string& empty : {std::string(), table({})}) {
    const auto result = fusion::fuse_sei_files(std::vector<FusionInput>{{"front", empty}, {"back", ""}});
    EXPECT_EQ(result.data, FUSED_HEADER);
    EXPECT_EQ(result.sha256, core::digest::sha256_hex(FUSED_HEADER));
  }
  const std::vector<R> rows = path_rows(3);
  EXPECT_EQ(fuse({{"left", table(rows)}}), std::string(FUSED_HEADER) + fused_line(0, rows[0], "left", "left") +
                                              fused_line(1, rows[1], "left", "left") +
                                              fused_line(2, rows[2], "left", "left"));
}

TEST(Fusion, BaseChoice) {
  // Every camera sees the same path, so the base's label leads `matched`.
  const struct {
    std::vector<std::pair<std::string, std::size_t>> cameras;  // label, rows
    const char* matched;
  } cases[] = {
      {{{"back", 3}, {"front", 3}}, "front|back"},
      {{{"back", 3}, {"Front", 3}}, "back|Front"},
      {{{"left", 3}, {"right", 3}}, "left|right"},
      {{{"front", 2}, {"back", 3}}, "back|front"},
      {{{"front", 3}, {"back", 3}, {"front", 3}}, "front|back|front"},
  };
  for (const auto& c : cases) {
    std::vector<FusionInput> inputs;
    for (const auto& [label, count] : c.cameras) inputs.push_back({label, table(path_rows(count))});
    const std::string fused = fuse(inputs);
    const std::size_t first_row = fused.find("\r\n") + 2;
    const std::string line = fused.substr(first_row, fused.find("\r\n", first_row) - first_row);
    EXPECT_EQ(line.substr(line.rfind(',') + 1), c.matched) << c.matched;
  }
}

TEST(Fusion, BoundaryGroups) {
  const std::vector<R> front = path_rows(2, 50, "0");
  const std::vector<R> unmatched = path_rows(2, 10, "9");
  // No match at all: every row of the other camera leads.
  EXPECT_EQ(fuse({{"front", table(front)}, {"back", table(unmatched)}}),
            std::string(FUSED_HEADER) + fused_line(0, unmatched[0], "back", "back") +
                fused_line(1, unmatched[1], "back", "back") + fused_line(2, front[0], "front", "front") +
                fused_line(3, front[1], "front", "front"));

  // Rows between the first and the last match that matched nothing are dropped.
  std::vector<R> base = path_rows(3, 0, "0");
  std::vector<R> gap = path_rows(3, 0, "9");
  gap[1].lat = "40.0";
  EXPECT_EQ(fuse({{"front", table(base)}, {"back", table(gap)}}),
            std::string(FUSED_HEADER) + fused_line(0, base[0], "front", "front|back") +
                fused_line(1, base[1], "front", "front") + fused_line(2, base[2], "front", "front|back"));

  // Two leading lists of equal length: the earlier one is the sub-base and the
  // other joins it where coordinates agree.
  std::vector<R> left = path_rows(2, 90, "L");
  left.insert(left.end(), front.begin(), front.end());
  std::vector<R> right = path_rows(2, 90, "R");
  right.insert(right.end(), front.begin(), front.end());
  const std::string fused = fuse({{"left", table(left)}, {"right", table(right)}, {"front", table(path_rows(2, 50, "0"))}});
  // left and right have 4 rows, front 2: left is the base (no "front" among the
  // tied), right matches it fully.
  EXPECT_EQ(fused, std::string(FUSED_HEADER) + fused_line(0, left[0], "left", "left|right") + fused_line(1, left[1], "left", "left|right") +
                       fused_line(2, left[2], "left", "left|right|front") +
                       fused_line(3, left[3], "left", "left|right|front"));

  // With a longer base the two lead: sub-base "left"; when its leading rows have
  // no coordinates, "right"'s leading rows are not written at all.
  const std::vector<R> long_base = path_rows(5, 50, "0");
  const std::string sub = fuse({{"front", table(long_base)}, {"left", table(left)}, {"right", table(right)}});
  EXPECT_NE(sub.find(fused_line(0, left[0], "left", "left|right")), std::string::npos);
  EXPECT_NE(sub.find(fused_line(1, left[1], "left", "left|right")), std::string::npos);
  for (R& r : left) if (r.heading == "L") r.lat.clear();
  const std::string without = fuse({{"front", table(long_base)}, {"left", table(left)}, {"right", table(right)}});
  EXPECT_EQ(without.substr(0, without.find("37.50")).find(",R,"), std::string::npos);
  EXPECT_NE(without.find(fused_line(1, left[1], "left", "left")), std::string::npos);
}

std::vector<Row> rows_at(const std::vector<std::pair<const char*, const char*>>& coords) {
  std::vector<Row> rows;
  for (const auto& [lat, lon] : coords) {
    Row r{};
    r[fusion::LATITUDE] = lat;
    r[fusion::LONGITUDE] = lon;
    rows.push_back(r);
  }
  return rows;
}

TEST(Fusion, SyncWindowAndTextComparison) {
  std::vector<std::pair<const char*, const char*>> other(70, {"1", "1"});
  other[59] = {"5", "5"};
  other[60] = {"6", "6"};
  const auto others = rows_at(other);
  const struct {
    std::vector<std::pair<const char*, const char*>> base;
    fusion::SyncMap map;
  } cases[] = {
      {{{"5", "5"}}, {{0, 59}}},                 // at start + 59: found
      {{{"6", "6"}}, {}},                        // at start + 60: not
      {{{"5", "5"}, {"6", "6"}}, {{0, 59}, {1, 60}}},  // the window moved on past the match
      {{{"", "5"}, {"1", "1"}, {"1", "1"}}, {{1, 0}, {2, 1}}},  // no latitude: no partner, start kept
      {{{"1.0", "1"}}, {}},                      // texts, not numbers
  };
  for (const auto& c : cases) EXPECT_EQ(fusion::_sync_to_base(rows_at(c.base), others, 60), c.map);
  // A standing car: identical coordinates pair one for one, in order.
  EXPECT_EQ(fusion::_sync_to_base(rows_at({{"0", "0"}, {"0", "0"}, {"0", "0"}}), rows_at(std::vector(5, std::pair{"0", "0"})), 60),
            (fusion::SyncMap{{0, 0}, {1, 1}, {2, 2}}));
}

TEST(Fusion, CoalesceTakesFirstNonEmptyCell) {
  Row a{}, b{};
  a[0] = "";
  b[0] = "2";
  a[1] = " ";  // spaces are a value
  b[1] = "GEAR_DRIVE";
  b[fusion::FRAME_SEQ_NO] = "77";
  const Row* rows[] = {&a, &b};
  const std::string_view labels[] = {"front", "back"};
  const fusion::FusedRow row = fusion::_coalesce(rows, labels);
  EXPECT_EQ(row.fields[0], "2");
  EXPECT_EQ(row.fields[1], " ");
  EXPECT_EQ(row.source, "back");
  EXPECT_EQ(row.source_seq, "77");
  EXPECT_EQ(row.matched, "front|back");
  b[fusion::FRAME_SEQ_NO] = "";
  const fusion::FusedRow none = fusion::_coalesce(rows, labels);
  EXPECT_EQ(none.source, "front");
  EXPECT_EQ(none.source_seq, "");
}

TEST(Fusion, QuotingLineEndsAndColumnOrder) {
  const std::vector<R> rows = path_rows(2);
  const std::string crlf = fuse({{"a,b", table(rows)}, {"a,b", table(rows)}});
  EXPECT_EQ(crlf, std::string(FUSED_HEADER) + fused_line(0, rows[0], "\"a,b\"", "\"a,b|a,b\"") +
                      fused_line(1, rows[1], "\"a,b\"", "\"a,b|a,b\""));
  EXPECT_EQ(fuse({{"a,b", table(rows, "\n")}, {"a,b", table(rows, "\n")}}), crlf);

  // Columns in another order, one missing, quoted cells, blank lines: all read by name.
  const std::string shuffled =
      "\r\nlatitude_deg,longitude_deg,frame_seq_no,heading_deg\r\n\r\n"
      "\"37.0\",-122.5,100,\"say \"\"hi\"\", ok\"\n";
  EXPECT_EQ(fuse({{"front", shuffled}}),
            std::string(FUSED_HEADER) + ",,0,,,,,,,,37.0,-122.5,\"say \"\"hi\"\", ok\",,,,front,100,front\r\n");
}

TEST(Fusion, MalformedTablesFail) {
  const std::string header = table({});
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"invalid UTF-8", header + "1,\xff" "\r\n"},
      {"overlong UTF-8", header + "\xc0\xaf\r\n"},
      {"UTF-8 surrogate", header + "\xed\xa0\x80\r\n"},
      {"bare CR in a cell", header + "1\r2\r\n"},
      {"unterminated quote", header + "\"1,2\r\n"},
      {"text after a closing quote", header + "\"1\"2\r\n"},
      {"quote inside an unquoted cell", header + "1\"2\r\n"},
      {"too few cells", header + "1,2,3\r\n"},
      {"column named twice", "latitude_deg,latitude_deg\r\n1,2\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(fuse({{"front", table(path_rows(1))}, {"back", c.data}}), fusion::MalformedTableError) << c.name;
  }
  // Valid multi-byte UTF-8 and a byte-order mark (kept as part of the first name) are fine.
  EXPECT_NO_THROW(fuse({{"caméra", "\xef\xbb\xbfversion,latitude_deg\r\n\xe2\x82\xac,\xf0\x9f\x9a\x97\r\n"}}));
}

TEST(Fusion, SixCamerasOfARealisticMinute) {
  namespace clips = korvo_test::clips;
  korvo_test::TempDir dir;
  std::vector<FusionInput> inputs;
  for (int c = 0; c < 6; ++c) {
    const auto path = dir / (std::string(clips::CAMERAS[c]) + ".sei");
    core::storage::sei::write_sei_csv(clips::minute_frames(c), path.string());
    inputs.push_back({std::string(clips::CAMERAS[c]), read_file(path)});
  }
  const auto first = fusion::fuse_sei_files(inputs);
  EXPECT_EQ(first.sha256, fusion::fuse_sei_files(inputs).sha256);

  // Cameras start 0, 1 or 2 moments apart: the fused minute covers moments 0 to
  // 2165, once each, in order; the last two come from the trailing group led by
  // left_repeater (the first of the cameras with two trailing rows).
  std::istringstream lines(first.data);
  std::string line;
  std::getline(lines, line);
  std::size_t n = 0;
  std::string last_matched;
  while (std::getline(lines, line)) {
    const auto expected = clips::sample_frame(n);
    EXPECT_NE(line.find("," + core::storage::sei::_format_scalar_value(
                                  core::storage::SeiMetadata::descriptor()->FindFieldByName("latitude_deg"),
                                  expected.latitude_deg()) +
                        ","),
              std::string::npos)
        << n;
    last_matched = line.substr(line.rfind(',') + 1);
    ++n;
  }
  EXPECT_EQ(n, clips::MINUTE_FRAMES + 2);
  EXPECT_EQ(last_matched, "left_repeater|right_pillar\r");
}

}  // namespace
