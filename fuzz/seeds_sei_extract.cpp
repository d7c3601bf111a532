// Seed corpus of sei_extract_fuzz: small clips of every layout the clip writer
// makes, plus broken ones.   seeds_sei_extract_fuzz <corpus dir>
#include <string>
#include <vector>

#include "support/clip_writer.h"

int main(int argc, char** argv) {
  namespace clips = korvo_test::clips;
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  std::vector<std::string> seeds;
  for (const clips::Layout layout : {clips::Layout::kMdatThenMoov, clips::Layout::kMoovThenMdat,
                                     clips::Layout::kMdat64ThenMoov, clips::Layout::kMoovThenMdatSizeZero,
                                     clips::Layout::kTruncatedNoMoov}) {
    clips::ClipSpec spec;
    spec.frames = clips::minute_frames(0, 4);
    spec.layout = layout;
    spec.video_bytes_per_frame = 24;
    seeds.push_back(clips::build_clip(spec));
  }
  const std::string unit = clips::length_prefixed(clips::telemetry_unit(clips::sample_frame(1)));
  seeds.push_back(clips::moov() + clips::box_with_size("mdat", 0, unit + clips::length_prefix(0xFFFFFFF0u) + "\x06\x05"));
  seeds.push_back(clips::moov() + clips::box64_with_size("free", ~0ULL, "") + clips::box("mdat", unit));
  seeds.push_back(clips::box("mdat", clips::length_prefix(1) + "x" + clips::length_prefixed(clips::video_unit(40, 0x65)) +
                                         unit) + clips::moov());
  for (std::size_t i = 0; i < seeds.size(); ++i) clips::write_file(dir / ("clip-" + std::to_string(i) + ".mp4"), seeds[i]);
  return 0;
}
