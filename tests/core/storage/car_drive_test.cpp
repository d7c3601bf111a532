// The whole road on a real drive: an ext4 image mounted through a loop device at
// /media/<user>/CAR is detected, checked, scanned, its minute prepared and every
// file uploaded to a loopback HTTPS server. Bound at a second place, the drive
// is still listed once. The drives are mounted in the test process's private
// mounts, so /media and /mnt hold nothing else.
#include <gtest/gtest.h>

#include <chrono>

#include "core/shell/digest.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/s3_upload.h"
#include "support/car_drive.h"
#include "support/files.h"
#include "support/loop_drive.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/tree.h"

namespace fs = std::filesystem;
namespace drives = core::storage::drives;
namespace footage = core::storage::footage;
namespace s3 = core::storage::s3_upload;
using drives::Json;
using drives::Roots;

namespace {

TEST(CarDrive, DetectCheckScanPrepareAndUploadEndToEnd) {
  std::string refusal;
  const auto car = korvo_test::CarDrive::mount(64, refusal);
  if (!car) GTEST_SKIP() << refusal;
  const fs::path mount_point = car->root();
  const auto memory = korvo_test::LoopDrive::mount_tmpfs("/mnt/memory", refusal);
  if (!memory) GTEST_SKIP() << refusal;

  // A minute of three cameras, plus things the program must not touch.
  const std::string stem = footage::_minute_and_camera("2024-01-05_13-04-05-front.mp4")->first;
  car->write_minute(stem, {"front", "back", "left_repeater"});
  const fs::path rc = car->recent_clips();
  korvo_test::TempDir tmp;
  korvo_test::write_file(tmp / "secret.mp4", "secret");
  fs::create_symlink(tmp / "secret.mp4", rc / "2024-01-05_13-05-05-front.mp4");
  korvo_test::write_file(mount_point / "TeslaCam/SentryClips/2024-01-05_13-06-05-front.mp4");

  // Detection: the loop drive counts, the tmpfs under /mnt does not (and
  // nothing else is mounted where the rules look).
  const Json found = drives::get_drives();
  ASSERT_EQ(found.size(), 1u) << found.dump();
  const Json& record = found[0];
  EXPECT_EQ(record["path"], mount_point.string());
  EXPECT_EQ(record["name"], "CAR");
  EXPECT_EQ(record["device"].get<std::string>().rfind("/dev/loop", 0), 0u) << record.dump();
  EXPECT_TRUE(record["percent"].is_number_float());
  // The drive is this test's own: the machine's first process does not see it.
  EXPECT_EQ(korvo_test::read_file("/proc/1/mounts").find(record["device"].get<std::string>() + " "), std::string::npos);
  const Roots roots = drives::external_roots();

  EXPECT_EQ(drives::check_tesla_structure(mount_point.string(), roots).dump(), R"({"ok":true,"reason":null})");
  EXPECT_TRUE(drives::is_drive_readable(mount_point.string(), roots));
  EXPECT_FALSE(drives::is_drive_readable(memory->mount_point().string(), roots));

  const Json scan = footage::scan_footage(mount_point.string(), roots);
  ASSERT_EQ(scan["eligible"].size(), 3u) << scan.dump();
  EXPECT_EQ(scan["total_scanned"], 3);

  Json minute;
  minute["clips"] = Json::array();
  for (const auto& item : scan["eligible"]) {
    EXPECT_EQ(item["minute"], stem);
    minute["clips"].push_back({{"path", item["path"]}, {"camera", item["camera"]}});
  }
  minute["stem"] = stem;
  minute["ts"] = scan["eligible"][0]["ts"];
  const std::string staging = (tmp / "home/.dovrel/upload_staging").string();
  const Json set = footage::prepare_upload_set(Json::array({minute}), roots, staging);
  ASSERT_EQ(set["verdicts"].size(), 1u);
  ASSERT_TRUE(set["verdicts"][0]["eligible"].get<bool>()) << set["verdicts"].dump();
  ASSERT_EQ(set["clips"].size(), 3u);
  ASSERT_EQ(set["sei"].size(), 3u);
  ASSERT_EQ(set["fused"].size(), 1u);
  ASSERT_EQ(set["gps"].size(), 1u);

  korvo_test::TestCa ca("KORVO Test Root CA");
  ca.write_cert(tmp / "ca.pem");
  const auto tls = s3::TlsContext::from_bundle(tmp / "ca.pem");
  korvo_test::TlsServer server(ca.issue({"127.0.0.1"}));
  Roots upload_roots = roots;
  upload_roots.push_back(staging);
  core::Event cancel;
  std::size_t sent = 0;
  for (const char* list : {"clips", "sei", "fused", "gps"}) {
    for (const auto& item : set[list]) {
      const Json r = s3::upload_file(item["path"].get<std::string>(), server.url("/up/" + std::to_string(sent)),
                                     cancel, 100, upload_roots, *tls);
      ASSERT_EQ(r.dump(), R"({"ok":true})") << item.dump();
      const auto received = server.requests().back();
      EXPECT_EQ(core::digest::sha256_hex(received.body), item["hash"]) << item["name"];
      ++sent;
    }
  }
  EXPECT_EQ(sent, 8u);
  // The link to a file outside the drive is neither scanned nor sent.
  EXPECT_EQ(s3::upload_file((rc / "2024-01-05_13-05-05-front.mp4").string(), server.url("/x"), cancel, 100,
                            upload_roots, *tls)["reason"],
            std::string(s3::NOT_A_DRIVE_FILE));
}

// A drive bound at a second place is one drive: listed where it was mounted
// first, and the second place is no allowed root.
TEST(CarDrive, ADriveMountedAtTwoPlacesIsListedOnce) {
  std::string refusal;
  const auto car = korvo_test::CarDrive::mount(16, refusal);
  if (!car) GTEST_SKIP() << refusal;
  const fs::path mount_point = car->root();
  const fs::path second = "/mnt/car";
  const auto bound = korvo_test::LoopDrive::mount_bind(mount_point, second, refusal);
  if (!bound) GTEST_SKIP() << refusal;

  const Json found = drives::get_drives();
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["path"], mount_point.string());
  const Roots roots = drives::external_roots();
  EXPECT_EQ(roots, Roots{mount_point.string()});
  EXPECT_TRUE(drives::list_files(second.string(), roots).empty());
}

}  // namespace
