// Seed corpus of fusion_fuzz: telemetry tables of a few cameras written by the
// table writer from the clip writer's frames, joined by 0x00 bytes.
//   seeds_fusion_fuzz <corpus dir>
#include <fstream>
#include <sstream>
#include <string>

#include "core/storage/sei.h"
#include "support/clip_writer.h"

int main(int argc, char** argv) {
  namespace clips = korvo_test::clips;
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path scratch = dir / "table.tmp";
  auto table = [&](int camera, std::size_t frames) {
    core::storage::sei::write_sei_csv(clips::minute_frames(camera, frames), scratch.string());
    std::ifstream in(scratch, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string seeds[] = {
      table(0, 3) + '\0' + table(1, 3),
      table(1, 4) + '\0' + table(0, 4) + '\0' + table(2, 2),
      table(0, 2) + '\0' + std::string("latitude_deg,longitude_deg,frame_seq_no\n\"37.1\",-122,\"7\"\n"),
      table(0, 0),
  };
  std::filesystem::remove(scratch);
  for (std::size_t i = 0; i < std::size(seeds); ++i) clips::write_file(dir / ("tables-" + std::to_string(i)), seeds[i]);
  return 0;
}
