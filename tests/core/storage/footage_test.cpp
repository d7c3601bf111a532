#include "core/storage/footage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "core/shell/digest.h"
#include "core/storage/fusion.h"
#include "base/json_text.h"
#include "support/clip_writer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tree.h"

namespace fs = std::filesystem;
namespace footage = core::storage::footage;
using footage::Json;
using footage::Roots;
namespace clips = korvo_test::clips;

namespace {

std::int64_t local_epoch(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> names_of(const Json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["name"]);
  return out;
}

class Scan : public ::testing::Test {
 protected:
  void SetUp() override { drive = fs::canonical(tmp.path()) / "CAR"; fs::create_directories(drive); }
  Json scan() { return footage::scan_footage(drive.string(), {drive.string()}); }
  korvo_test::TempDir tmp;
  fs::path drive;
};

TEST_F(Scan, UnsafeOrUnsuitableDrivesAnswerTheEmptyResult) {
  korvo_test::write_file(drive / "TeslaCam/SentryClips/RecentClips/a.mp4");
  korvo_test::write_file(drive / "SavedClips/recentclips/b.mp4");
  korvo_test::write_file(drive / ".hidden/RecentClips/c.mp4");
  korvo_test::write_file(drive / "TeslaCam/.RecentClips/d.mp4");
  EXPECT_EQ(scan(), footage::EMPTY_SCAN);
  korvo_test::write_file(tmp / "other/TeslaCam/RecentClips/e.mp4");
  EXPECT_EQ(footage::scan_footage((tmp / "other").string(), {drive.string()}), footage::EMPTY_SCAN);
  EXPECT_EQ(footage::scan_footage(drive.string(), {}), footage::EMPTY_SCAN);
  fs::create_directories(drive / "TeslaCam/RecentClips");
  EXPECT_EQ(scan(), footage::EMPTY_SCAN);
  EXPECT_EQ(footage::EMPTY_SCAN.dump(),
            R"({"eligible":[],"skipped":{"too_old":0,"encrypted":0,"no_valid_sei":0},"total_scanned":0})");
}

TEST_F(Scan, FindsRecentClipsInAnyLetterCaseAtAnyDepth) {
  for (const char* where : {"RECENTCLIPS", "TeslaCam/RecentClips", "a/b/c/recentclips"}) {
    fs::remove_all(drive);
    korvo_test::write_file(drive / where / "2024-01-05_13-04-05-front.mp4");
    const auto root = footage::_find_recent_clips_root(drive.string());
    ASSERT_TRUE(root) << where;
    EXPECT_EQ(*root, (drive / where).string());
    EXPECT_EQ(scan()["total_scanned"], 1) << where;
  }
}

TEST_F(Scan, FiltersDuplicatesAndOrder) {
  const fs::path rc = drive / "TeslaCam/RecentClips";
  for (const char* f : {"b.mp4", "a.MP4", ".x.mp4", "x.mp4.part", "x", "dup.mp4", "Alpha/twin.mp4",
                        "beta/twin.mp4", "Alpha/dup.mp4", "sub/SentryClips/deep.mp4"})
    korvo_test::write_file(rc / f);
  const Json r = scan();
  EXPECT_EQ(names_of(r["eligible"]),
            (std::vector<std::string>{"a.MP4", "b.mp4", "dup.mp4", "twin.mp4", "deep.mp4"}));
  EXPECT_EQ(r["eligible"][3]["path"], (rc / "Alpha/twin.mp4").string());
  EXPECT_EQ(r["eligible"][2]["path"], (rc / "dup.mp4").string());
  EXPECT_EQ(r["total_scanned"], 5);
}

TEST_F(Scan, LinksAreNeitherScannedNorEntered) {
  const fs::path rc = drive / "TeslaCam/RecentClips";
  korvo_test::write_file(rc / "real.mp4");
  korvo_test::write_file(drive / "elsewhere/linked.mp4");
  korvo_test::write_file(tmp / "outside/secret.mp4");
  fs::create_symlink(rc / "real.mp4", rc / "alias.mp4");
  fs::create_directory_symlink(drive / "elsewhere", rc / "sub");
  fs::create_directory_symlink(tmp / "outside", rc / "out");
  const Json r = scan();
  EXPECT_EQ(names_of(r["eligible"]), (std::vector<std::string>{"real.mp4"}));
  EXPECT_EQ(r["total_scanned"], 1);
}

TEST_F(Scan, ALinkedRecentClipsIsFoundButYieldsNothing) {
  korvo_test::write_file(drive / "store/clip.mp4");
  fs::create_directories(drive / "TeslaCam");
  fs::create_directory_symlink(drive / "store", drive / "TeslaCam/RecentClips");
  EXPECT_TRUE(footage::_find_recent_clips_root(drive.string()));
  EXPECT_EQ(scan(), footage::EMPTY_SCAN);
}

TEST_F(Scan, AgeCutoffAndFirstCopyWins) {
  const fs::path rc = drive / "RecentClips";
  const double now = now_seconds();
  const double day = 86400;
  korvo_test::write_file(rc / "old.mp4");
  korvo_test::set_mtime(rc / "old.mp4", now - 31 * day - 60);
  korvo_test::write_file(rc / "fresh.mp4");
  korvo_test::set_mtime(rc / "fresh.mp4", now - 30 * day - 23 * 3600);
  korvo_test::write_file(rc / "hidden-by-old/old.mp4");  // a fresher copy of a too-old name
  const Json r = scan();
  EXPECT_EQ(names_of(r["eligible"]), (std::vector<std::string>{"fresh.mp4"}));
  EXPECT_EQ(r["skipped"]["too_old"], 1);
  EXPECT_EQ(r["total_scanned"], 2);
  EXPECT_EQ(r["skipped"]["encrypted"], 0);
  EXPECT_EQ(r["skipped"]["no_valid_sei"], 0);
}

TEST_F(Scan, ItemsCarryNameTimeMinuteAndCamera) {
  const fs::path rc = drive / "RecentClips";
  const double mtime = now_seconds() - 3600.75;
  for (const char* f : {"2024-01-05_13-04-05-front.mp4", "2024-01-05_13-04-05-left_repeater-2.mp4",
                        "2024-01-05_13-04-05.mp4", "2024-01-05_13-04-05-.mp4", "2024-13-05_13-04-05-front.mp4",
                        "2023-02-29_00-00-00-back.mp4", "clip.mp4"}) {
    korvo_test::write_file(rc / f, std::string(2048, 'v'));
    korvo_test::set_mtime(rc / f, mtime);
  }
  const Json r = scan();
  ASSERT_EQ(r["eligible"].size(), 7u);
  const std::int64_t named = local_epoch(2024, 1, 5, 13, 4, 5);
  const auto truncated = static_cast<std::int64_t>(mtime);
  std::map<std::string, Json> by_name;
  for (const auto& i : r["eligible"]) by_name[i["name"]] = i;
  EXPECT_EQ(by_name["2024-01-05_13-04-05-front.mp4"].dump(),
            Json({{"name", "2024-01-05_13-04-05-front.mp4"},
                  {"path", (rc / "2024-01-05_13-04-05-front.mp4").string()},
                  {"size", "2.0 KB"},
                  {"size_bytes", 2048},
                  {"type", "recent"},
                  {"ts", named},
                  {"minute", "2024-01-05_13-04-05"},
                  {"camera", "front"}})
                .dump());
  EXPECT_EQ(by_name["2024-01-05_13-04-05-left_repeater-2.mp4"]["camera"], "left_repeater-2");
  EXPECT_EQ(by_name["2024-01-05_13-04-05.mp4"]["ts"], named);
  EXPECT_TRUE(by_name["2024-01-05_13-04-05.mp4"]["minute"].is_null());
  EXPECT_TRUE(by_name["2024-01-05_13-04-05-.mp4"]["camera"].is_null());
  EXPECT_EQ(by_name["2024-13-05_13-04-05-front.mp4"]["ts"], truncated);
  EXPECT_TRUE(by_name["2024-13-05_13-04-05-front.mp4"]["minute"].is_null());
  EXPECT_EQ(by_name["2023-02-29_00-00-00-back.mp4"]["ts"], truncated);  // no such day
  EXPECT_EQ(by_name["clip.mp4"]["ts"], truncated);
}

// A name read as the second before the epoch is a time like any other, also
// where local midnight of 1970-01-01 lies before the epoch.
TEST(ClipTs, TheSecondBeforeTheEpochIsATime) {
  platform::system::FileStatus st;
  st.mtime_ns = 1700000000500000000;
  const struct {
    const char* tz;
    const char* name;
    std::int64_t ts;
  } cases[] = {
      {"UTC0", "1969-12-31_23-59-59-front.mp4", -1},
      {"CET-1", "1970-01-01_00-59-59-front.mp4", -1},
      {"CET-1", "1970-01-01_01-00-00-front.mp4", 0},
      {"CET-1", "1970-01-01_0x-00-00-front.mp4", 1700000000},
  };
  for (const auto& c : cases) {
    korvo_test::ScopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(footage::_clip_ts(c.name, st), c.ts) << c.tz << " " << c.name;
  }
  ::tzset();
}

// ---- Upload-set preparation ----

// Writes a clip of `frames` frames driving at `speed_mps`.
std::string make_clip(const fs::path& path, std::size_t frames, float speed_mps = 13.9f) {
  clips::ClipSpec spec;
  for (std::size_t i = 0; i < frames; ++i) {
    auto f = clips::sample_frame(i);
    f.set_vehicle_speed_mps(speed_mps);
    spec.frames.push_back(f);
  }
  fs::create_directories(path.parent_path());
  clips::write_file(path, clips::build_clip(spec));
  return path.string();
}

Json minute(const std::string& stem, std::int64_t ts, const std::vector<std::pair<std::string, std::string>>& cams) {
  Json m;
  m["clips"] = Json::array();
  for (const auto& [path, camera] : cams) m["clips"].push_back({{"path", path}, {"camera", camera}});
  m["stem"] = stem;
  m["ts"] = ts;
  return m;
}

class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    drive = base / "CAR";
    rc = drive / "TeslaCam/RecentClips";
    staging = (base / "home/.dovrel/upload_staging").string();
  }
  Json prepare(const Json& minutes, const Json& thresholds = nullptr) {
    return footage::prepare_upload_set(minutes, {drive.string()}, staging, thresholds);
  }
  korvo_test::TempDir tmp;
  fs::path base, drive, rc;
  std::string staging;
};

TEST_F(Prepare, AnEligibleMinuteBecomesClipsTablesAFusedTableAndADayLog) {
  const std::int64_t ts = local_epoch(2024, 1, 5, 13, 4, 5);
  const std::string stem = "2024-01-05_13-04-05";
  const auto front = make_clip(rc / (stem + "-front.mp4"), 120);
  const auto back = make_clip(rc / (stem + "-back.mp4"), 110);
  const Json r = prepare(Json::array({minute(stem, ts, {{back, "back"}, {front, "front"}})}));

  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clips", "sei", "fused", "gps", "no_valid_sei", "dropped_minutes",
                                            "verdicts"}));
  EXPECT_EQ(r["verdicts"].dump(),
            R"([{"minute":"2024-01-05_13-04-05","eligible":true,"row_count":120,)"
            R"("samples_kmh":[50.04,50.04,50.04],"avg_speed_kmh":50.04,"hour":13}])");
  ASSERT_EQ(r["clips"].size(), 2u);
  const Json& clip = r["clips"][0];
  EXPECT_EQ(clip["name"], stem + "-back.mp4");
  EXPECT_EQ(clip["path"], back);
  EXPECT_EQ(clip["ts"], ts);
  EXPECT_EQ(clip["camera"], "back");
  EXPECT_EQ(clip["hash"], core::digest::sha256_file_hex(back));
  std::vector<std::string> item_keys;
  for (auto it = clip.begin(); it != clip.end(); ++it) item_keys.push_back(it.key());
  EXPECT_EQ(item_keys, (std::vector<std::string>{"name", "path", "size", "size_bytes", "type", "ts", "minute",
                                                 "camera", "hash"}));

  ASSERT_EQ(r["sei"].size(), 2u);
  EXPECT_EQ(r["sei"][1]["name"], stem + "-front.sei");
  EXPECT_EQ(r["sei"][1]["path"], staging + "/" + stem + "-front.sei");
  EXPECT_EQ(r["sei"][1]["hash"], core::digest::sha256_file_hex(staging + "/" + stem + "-front.sei"));
  EXPECT_EQ(r["sei"][1]["size_bytes"], fs::file_size(staging + "/" + stem + "-front.sei"));

  ASSERT_EQ(r["fused"].size(), 1u);
  const Json& fused = r["fused"][0];
  EXPECT_EQ(fused["name"], stem + ".fused.sei");
  EXPECT_TRUE(fused["camera"].is_null());
  EXPECT_EQ(fused["cameras"], Json::array({"back", "front"}));
  EXPECT_EQ(fused["hash"], core::digest::sha256_file_hex(fused["path"].get<std::string>()));
  EXPECT_EQ(fused["size_bytes"], fs::file_size(fused["path"].get<std::string>()));

  ASSERT_EQ(r["gps"].size(), 1u);
  const Json& gps = r["gps"][0];
  EXPECT_EQ(gps["name"].get<std::string>().substr(0, 11), "2024-01-05-");
  EXPECT_EQ(gps["ts"], local_epoch(2024, 1, 5, 0, 0, 0));
  EXPECT_TRUE(gps["minute"].is_null());
  EXPECT_EQ(gps["hash"], core::digest::sha256_file_hex(gps["path"].get<std::string>()));

  // Preparing again gives the same names and, for unchanged content, the same hashes.
  const Json again = prepare(Json::array({minute(stem, ts, {{back, "back"}, {front, "front"}})}));
  EXPECT_EQ(again, r);
}

// Fusion takes the cells of the tables as they were written: its table is the
// fusion of the written files' text, for six cameras whose frames drift apart
// (rows before the base camera's first match and after its last one).
TEST_F(Prepare, TheFusedTableIsTheFusionOfTheTablesAsWritten) {
  const std::int64_t ts = local_epoch(2024, 1, 5, 13, 4, 5);
  const std::string stem = "2024-01-05_13-04-05";
  std::vector<std::pair<std::string, std::string>> cams;
  for (std::size_t i = 0; i < clips::CAMERAS.size(); ++i) {
    const fs::path clip = rc / (stem + "-" + std::string(clips::CAMERAS[i]) + ".mp4");
    fs::create_directories(rc);
    clips::write_realistic_minute(clip, static_cast<int>(i), 400 + 7 * i);
    cams.emplace_back(clip.string(), std::string(clips::CAMERAS[i]));
  }
  // The back camera first: the base ("front") is not the first input.
  std::swap(cams[0], cams[1]);
  const Json r = prepare(Json::array({minute(stem, ts, cams)}), {{"min_speed_kmh", 0}, {"max_speed_kmh", 1000}});
  ASSERT_EQ(r["fused"].size(), 1u) << r["verdicts"].dump();

  std::vector<core::storage::fusion::FusionInput> inputs;
  for (const Json& table : r["sei"]) {
    const std::string bytes = korvo_test::read_file(table["path"].get<std::string>());
    EXPECT_EQ(table["size_bytes"], bytes.size());
    EXPECT_EQ(table["hash"], core::digest::sha256_hex(bytes));
    inputs.push_back({table["camera"].get<std::string>(), bytes});
  }
  const auto expected = core::storage::fusion::fuse_sei_files(inputs);
  const Json& fused = r["fused"][0];
  EXPECT_EQ(korvo_test::read_file(fused["path"].get<std::string>()), expected.data);
  EXPECT_EQ(fused["hash"], expected.sha256);
  EXPECT_EQ(fused["size_bytes"], expected.data.size());
}

// The tables of a minute are written at the same time, the fused table with
// them; a failure still names the file that comes first in the order they
// were once written in: the clips' tables in clip order, the fused table last.
TEST_F(Prepare, AFileThatCannotBeWrittenFailsTheCallNamingTheFirstInOrder) {
  const std::int64_t ts = local_epoch(2024, 1, 5, 13, 4, 5);
  const std::string stem = "2024-01-05_13-04-05";
  const auto front = make_clip(rc / (stem + "-front.mp4"), 120);
  const auto back = make_clip(rc / (stem + "-back.mp4"), 110);
  const auto left = make_clip(rc / (stem + "-left_repeater.mp4"), 100);
  const Json request = Json::array({minute(stem, ts, {{front, "front"}, {back, "back"}, {left, "left_repeater"}})});
  const struct {
    std::vector<std::string> blocked;  // names taken by folders in the staging folder
    std::string named;
  } cases[] = {
      {{stem + "-left_repeater.sei", stem + "-back.sei"}, stem + "-back.sei"},
      {{stem + ".fused.sei", stem + "-left_repeater.sei"}, stem + "-left_repeater.sei"},
      {{stem + ".fused.sei"}, stem + ".fused.sei"},
  };
  for (const auto& c : cases) {
    fs::remove_all(staging);
    for (const std::string& name : c.blocked) fs::create_directories(fs::path(staging) / name);
    try {
      prepare(request);
      ADD_FAILURE() << c.named;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("create " + (fs::path(staging) / c.named).string()), std::string::npos)
          << e.what();
    }
  }
  // Nothing blocked: the same request is prepared whole.
  fs::remove_all(staging);
  EXPECT_EQ(prepare(request)["sei"].size(), 3u);
}

TEST_F(Prepare, EmptyRequestStillCreatesTheStagingFolder) {
  const Json r = prepare(Json::array());
  EXPECT_EQ(r.dump(), R"({"clips":[],"sei":[],"fused":[],"gps":[],"no_valid_sei":0,"dropped_minutes":0,"verdicts":[]})");
  EXPECT_TRUE(fs::is_directory(staging));
}

TEST_F(Prepare, BadClipsDropTheirWholeMinute) {
  const std::int64_t ts = local_epoch(2024, 1, 5, 13, 4, 5);
  const auto good = make_clip(rc / "good.mp4", 120);
  korvo_test::write_file(rc / "empty1.mp4", "not a clip");
  korvo_test::write_file(rc / "empty2.mp4", "");
  korvo_test::write_file(base / "outside/secret.mp4", "x");
  fs::create_symlink(good, rc / "alias.mp4");
  const Json r = prepare(Json::array({
      minute("2024-01-05_13-04-05", ts, {{good, "front"}, {(rc / "empty1.mp4").string(), "back"}, {good, "left"}}),
      minute("2024-01-05_13-05-05", ts + 60, {{(rc / "empty1.mp4").string(), "a"}, {(rc / "empty2.mp4").string(), "b"}}),
      minute("2024-01-05_13-06-05", ts + 120, {{(base / "outside/secret.mp4").string(), "a"}}),
      minute("2024-01-05_13-07-05", ts + 180, {{(rc / "alias.mp4").string(), "a"}}),
      minute("2024-01-05_13-08-05", ts + 240, {{(rc / "../RecentClips/../../../outside/secret.mp4").string(), "a"}}),
  }));
  EXPECT_EQ(r["no_valid_sei"], 3);
  EXPECT_EQ(r["dropped_minutes"], 5);
  EXPECT_TRUE(r["verdicts"].empty());
  EXPECT_TRUE(r["clips"].empty());
  EXPECT_TRUE(r["gps"].empty());

  // With no roots every minute with a clip is dropped and nothing is extracted.
  const Json none = footage::prepare_upload_set(Json::array({minute("2024-01-05_13-04-05", ts, {{good, "front"}})}),
                                                {}, staging);
  EXPECT_EQ(none["dropped_minutes"], 1);
  EXPECT_EQ(none["no_valid_sei"], 0);
}

TEST_F(Prepare, EligibilityRulesAndThresholds) {
  const auto at = [&](int hour, std::size_t rows, float mps, const Json& thresholds = nullptr) {
    const std::string stem = "2024-01-05_" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + "-00-00";
    const auto clip = make_clip(rc / (stem + "-" + std::to_string(rows) + "-" + std::to_string(mps) + ".mp4"), rows, mps);
    const Json r = prepare(Json::array({minute(stem, local_epoch(2024, 1, 5, hour, 0, 0), {{clip, "front"}})}), thresholds);
    EXPECT_EQ(r["verdicts"][0]["eligible"].get<bool>(), !r["fused"].empty());
    return r["verdicts"][0]["eligible"].get<bool>();
  };
  const float kmh = 1 / 3.6f;
  EXPECT_FALSE(at(22, 100, 50 * kmh));
  EXPECT_FALSE(at(4, 100, 50 * kmh));
  EXPECT_TRUE(at(5, 100, 50 * kmh));
  EXPECT_TRUE(at(21, 100, 50 * kmh));
  EXPECT_FALSE(at(12, 99, 50 * kmh));
  EXPECT_TRUE(at(12, 100, 1.3888889f));   // 5.0 km/h
  EXPECT_TRUE(at(12, 100, 18.055555f));   // 65.0 km/h
  EXPECT_FALSE(at(12, 100, 1.386111f));   // 4.99 km/h
  EXPECT_FALSE(at(12, 100, 18.058333f));  // 65.01 km/h
  EXPECT_TRUE(at(12, 100, 0.0f, {{"min_speed_kmh", 0}}));
  EXPECT_FALSE(at(12, 100, 70 * kmh, {{"min_speed_kmh", 0}}));
  EXPECT_TRUE(at(12, 100, 50 * kmh, Json::object()));
  EXPECT_FALSE(at(12, 100, 50 * kmh, {{"night_start_time", 5}, {"night_end_time", 5}}));
  EXPECT_TRUE(at(12, 10, 50 * kmh, {{"min_sei_rows_per_minute", 10.0}}));
}

// The hour is the stem's 12th and 13th characters (not bytes) read as a decimal
// integer, with white space and a sign allowed around its digits.
TEST_F(Prepare, HourIsReadFromTheStemsTwelfthAndThirteenthCharacters) {
  const auto clip = make_clip(rc / "2024-01-05_13-04-05-front.mp4", 120);
  const struct {
    const char* stem;
    int hour;
  } cases[] = {
      {"2024-01-05_13-04-05", 13}, {"\u00e4024-01-05_13-04-05", 13}, {"2024-01-05_ 9-04-05", 9},
      {"2024-01-05_+9-04-05", 9},  {"2024-01-05_-1-04-05", -1},       {"2024-01-05_\t7", 7},
      {"2024-01-05_1", 1},
  };
  Json minutes = Json::array();
  for (const auto& c : cases) minutes.push_back(minute(c.stem, local_epoch(2024, 1, 5, 12, 0, 0), {{clip, "front"}}));
  const Json r = prepare(minutes);
  ASSERT_EQ(r["verdicts"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r["verdicts"][i]["hour"], cases[i].hour) << cases[i].stem;
}

TEST_F(Prepare, AKeptMinuteThatFailsARuleStillLogsItsGps) {
  const std::int64_t ts = local_epoch(2024, 1, 5, 23, 59, 0);
  const auto late = make_clip(rc / "late.mp4", 100);
  const auto early = make_clip(rc / "early.mp4", 100);
  const Json r = prepare(Json::array({minute("2024-01-06_00-00-00", ts + 60, {{early, "front"}}),
                                      minute("2024-01-05_23-59-00", ts, {{late, "front"}})}));
  EXPECT_TRUE(r["fused"].empty());
  ASSERT_EQ(r["gps"].size(), 2u);
  EXPECT_EQ(r["gps"][0]["ts"], local_epoch(2024, 1, 5, 0, 0, 0));
  EXPECT_EQ(r["gps"][1]["ts"], local_epoch(2024, 1, 6, 0, 0, 0));
}

TEST_F(Prepare, GpsSourceIsTheLastFrontElseTheFirstClip) {
  const std::int64_t ts = local_epoch(2024, 1, 5, 12, 0, 0);
  const auto a = make_clip(rc / "a.mp4", 150);
  const auto b = make_clip(rc / "b.mp4", 120);
  const auto c = make_clip(rc / "c.mp4", 130);
  const Json r = prepare(Json::array({minute("2024-01-05_12-00-00", ts, {{a, "front"}, {b, "back"}, {c, "front"}}),
                                      minute("2024-01-05_12-01-00", ts + 60, {{b, "back"}, {a, "left"}})}));
  EXPECT_EQ(r["verdicts"][0]["row_count"], 130);
  EXPECT_EQ(r["fused"][0]["cameras"], Json::array({"front", "back", "front"}));
  EXPECT_EQ(r["verdicts"][1]["row_count"], 120);
}

TEST_F(Prepare, MalformedRequestsFailTheCallWithAClearError) {
  const std::int64_t ts = local_epoch(2024, 1, 5, 12, 0, 0);
  const auto clip = make_clip(rc / "2024-01-05_12-00-00-front.mp4", 120);
  const std::string stem = "2024-01-05_12-00-00";
  auto fails = [&](const Json& minutes, const Json& thresholds, const std::string& needle) {
    try {
      prepare(minutes, thresholds);
      ADD_FAILURE() << "no error for " << minutes.dump() << " " << thresholds.dump();
    } catch (const footage::UploadSetError& e) {
      EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
  };
  const Json good = minute(stem, ts, {{clip, "front"}});
  fails(Json::array({good}), {{"min_speed_kmh", nullptr}}, "min_speed_kmh");
  fails(Json::array({good}), {{"night_start_time", "22"}}, "night_start_time");
  fails(Json::array({good}), Json::array({1}), "thresholds");
  fails(Json::array({Json::object()}), nullptr, "clips");
  // A minute's clips are read while the one before it is written: a bad minute
  // still fails the call with its own error, after the good ones.
  fails(Json::array({good, good, Json::object()}), nullptr, "minute 2");
  fails(Json::array({minute(stem, ts, {})}), nullptr, "no clips");
  Json no_path = good;
  no_path["clips"][0].erase("path");
  fails(Json::array({no_path}), nullptr, "path");
  Json no_camera = good;
  no_camera["clips"][0].erase("camera");
  fails(Json::array({no_camera}), nullptr, "camera");
  Json bad_hour = good;
  for (const char* stem_text : {"2024-01-05_xx-00-00", "2024-01-05_", "2024-01-05_+ -00-00"}) {
    bad_hour["stem"] = stem_text;
    fails(Json::array({bad_hour}), nullptr, "hour");
  }
  for (const std::string& stem_text : {std::string("2024-01-05_12-00/x"), std::string("2024-01-05_12-00-00/.."),
                                        std::string("2024-01-05_12:00"), std::string("2024-01-05_12-00-00\0x", 21)}) {
    Json bad_stem = good;
    bad_stem["stem"] = stem_text;
    fails(Json::array({bad_stem}), nullptr, "plain file name");
  }
  EXPECT_FALSE(fs::exists(staging + "/2024-01-05_12-00-00/...fused.sei"));
  EXPECT_FALSE(fs::exists(staging + "/2024-01-05_12-00-00"));
  // Null and empty thresholds take the defaults.
  EXPECT_EQ(prepare(Json::array({good}), nullptr)["fused"].size(), 1u);
}

// Null, false, 0, "" and empty lists or objects stand for "no thresholds" and
// give every default; any other value that is not an object fails the call
// before a minute is looked at.
TEST_F(Prepare, ThresholdsThatStandForNoneTakeTheDefaults) {
  const std::int64_t ts = local_epoch(2024, 1, 5, 12, 0, 0);
  const auto clip = make_clip(rc / "2024-01-05_12-00-00-front.mp4", 120);
  const Json minutes = Json::array({minute("2024-01-05_12-00-00", ts, {{clip, "front"}})});
  const Json expected = prepare(minutes);
  ASSERT_EQ(expected["fused"].size(), 1u);
  for (const Json& none : {Json(0), Json(0u), Json(0.0), Json(false), Json(""), Json::array(), Json::object()})
    EXPECT_EQ(prepare(minutes, none), expected) << none.dump();

  fs::remove_all(staging);
  for (const Json& given : {Json(1), Json(true), Json("0"), Json(0.5), Json(-1), Json::array({0})}) {
    try {
      prepare(minutes, given);
      ADD_FAILURE() << "no error for thresholds " << given.dump();
    } catch (const footage::UploadSetError& e) {
      EXPECT_NE(std::string(e.what()).find("thresholds must be an object"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_empty(staging));
}

// The threshold of `t` that the request names `key`.
Json& threshold_named(footage::internal::Thresholds& t, const std::string& key) {
  return key == "min_sei_rows_per_minute" ? t.min_sei_rows_per_minute
         : key == "night_start_time"      ? t.night_start_time
         : key == "night_end_time"        ? t.night_end_time
         : key == "min_speed_kmh"         ? t.min_speed_kmh
                                          : t.max_speed_kmh;
}

std::vector<Json> values_of(const footage::internal::Thresholds& t) {
  return {t.min_sei_rows_per_minute, t.night_start_time, t.night_end_time, t.min_speed_kmh, t.max_speed_kmh};
}

TEST(ReadThresholds, PresentKeysOverrideTheDefaultsUnchanged) {
  using footage::internal::read_thresholds;
  EXPECT_EQ(values_of(read_thresholds(nullptr)), (std::vector<Json>{100, 22, 5, 5, 65}));
  EXPECT_EQ(values_of(read_thresholds({{"min_speed_kmh", 0}, {"night_end_time", nullptr}, {"other", 1}})),
            (std::vector<Json>{100, 22, nullptr, 0, 65}));
  EXPECT_EQ(values_of(read_thresholds({{"max_speed_kmh", "fast"}, {"min_sei_rows_per_minute", 10.5}})),
            (std::vector<Json>{10.5, 22, 5, 5, "fast"}));
  EXPECT_THROW(read_thresholds(std::nan("")), footage::UploadSetError);  // not a number, so not zero
}

// The verdict of one minute at the edges of each rule.
TEST(JudgeMinute, BoundariesOfEachRule) {
  using footage::internal::Thresholds;
  auto with = [](std::initializer_list<std::pair<const char*, Json>> changes) {
    Thresholds t;
    for (const auto& [key, value] : changes) threshold_named(t, key) = value;
    return t;
  };
  const Thresholds defaults;
  const struct {
    const char* what;
    std::int64_t rows;
    std::vector<double> samples;
    int hour;
    Thresholds limits;
    bool eligible;
    double avg;
  } cases[] = {
      {"99 rows are too few", 99, {50, 50, 50}, 12, defaults, false, 50},
      {"100 rows are enough", 100, {50, 50, 50}, 12, defaults, true, 50},
      {"4 is night", 100, {50}, 4, defaults, false, 50},
      {"5 is day", 100, {50}, 5, defaults, true, 50},
      {"21 is day", 100, {50}, 21, defaults, true, 50},
      {"22 is night", 100, {50}, 22, defaults, false, 50},
      {"0 is night", 100, {50}, 0, defaults, false, 50},
      {"an hour below 0 is night", 100, {50}, -1, defaults, false, 50},
      {"5.0 km/h passes", 100, {5.0}, 12, defaults, true, 5.0},
      {"4.99 km/h fails", 100, {4.99}, 12, defaults, false, 4.99},
      {"65.0 km/h passes", 100, {65.0}, 12, defaults, true, 65.0},
      {"65.01 km/h fails", 100, {65.01}, 12, defaults, false, 65.01},
      {"the rounded mean is compared", 100, {5.0, 4.99, 5.0}, 12, defaults, true, 5.0},
      // 65.005 in decimal, a little less in binary: 65.0, not 65.01.
      {"the mean is rounded from its binary value", 100, {64.98, 65.03}, 12, defaults, true, 65.0},
      {"no samples average 0", 100, {}, 12, defaults, false, 0.0},
      {"no samples pass a lower bound of 0", 100, {}, 12, with({{"min_speed_kmh", 0}}), true, 0.0},
      {"a start at the end makes every hour night", 100, {50}, 12,
       with({{"night_start_time", 5}, {"night_end_time", 5}}), false, 50},
      {"a start below the end makes every hour night", 100, {50}, 12,
       with({{"night_start_time", 3}, {"night_end_time", 20}}), false, 50},
      {"a night that wraps midnight ends at its end", 100, {50}, 1,
       with({{"night_start_time", 23}, {"night_end_time", 1}}), true, 50},
      {"and starts at its start", 100, {50}, 23, with({{"night_start_time", 23}, {"night_end_time", 1}}), false,
       50},
      {"a fractional row bound", 10, {50}, 12, with({{"min_sei_rows_per_minute", 9.5}}), true, 50},
      {"yes counts as 1", 100, {0.5}, 12, with({{"min_speed_kmh", true}}), false, 0.5},
      {"no counts as 0", 100, {0.5}, 12, with({{"min_speed_kmh", false}}), true, 0.5},
  };
  for (const auto& c : cases) {
    const auto v = footage::internal::judge_minute(c.rows, c.samples, c.hour, c.limits);
    EXPECT_EQ(v.eligible, c.eligible) << c.what;
    EXPECT_EQ(v.avg_speed_kmh, c.avg) << c.what;
  }
}

// A threshold that is not a number fails the call at its comparison, and only
// when that comparison is reached.
TEST(JudgeMinute, ANonNumberThresholdFailsOnlyWhereItIsCompared) {
  using footage::internal::Thresholds;
  const struct {
    const char* what;
    const char* key;
    Json value;
    std::int64_t rows;
    double speed;
    int hour;
    bool fails;
  } cases[] = {
      {"the night start is read for every minute", "night_start_time", nullptr, 0, 50, 23, true},
      {"the row bound is read for every minute", "min_sei_rows_per_minute", "100", 100, 50, 23, true},
      {"the night end is not read at or after the night start", "night_end_time", "5", 100, 50, 23, false},
      {"the night end is read before the night start", "night_end_time", "5", 100, 50, 12, true},
      {"the lower speed bound is not read after too few rows", "min_speed_kmh", nullptr, 99, 50, 12, false},
      {"nor at night", "min_speed_kmh", nullptr, 100, 50, 23, false},
      {"the lower speed bound is read for a day minute with its rows", "min_speed_kmh", nullptr, 100, 50, 12,
       true},
      {"the upper speed bound is not read below the lower one", "max_speed_kmh", Json::array(), 100, 4, 12, false},
      {"the upper speed bound is read from the lower one up", "max_speed_kmh", Json::array(), 100, 5, 12, true},
      {"a whole number beyond 64 bits is a number", "max_speed_kmh",
       core::json_text::parse("18446744073709551616"), 100, 5, 12, false},
  };
  for (const auto& c : cases) {
    Thresholds t;
    threshold_named(t, c.key) = c.value;
    const std::vector<double> samples{c.speed};
    try {
      footage::internal::judge_minute(c.rows, samples, c.hour, t);
      EXPECT_FALSE(c.fails) << c.what;
    } catch (const footage::UploadSetError& e) {
      EXPECT_TRUE(c.fails) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
}

TEST_F(Prepare, AStagingFolderThatCannotBeCreatedFailsTheCall) {
  korvo_test::write_file(base / "blocker");
  EXPECT_THROW(footage::prepare_upload_set(Json::array(), {drive.string()}, (base / "blocker/staging").string()),
               std::filesystem::filesystem_error);
}

TEST(StagingDir, IsUploadStagingInTheDataFolder) {
  korvo_test::TempDir home;
  korvo_test::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(footage::STAGING_DIR(), (home.path() / ".dovrel/upload_staging").string());
  EXPECT_FALSE(fs::exists(footage::STAGING_DIR()));
}

}  // namespace
