#include "support/car_drive.h"

#include "support/clip_writer.h"

namespace fs = std::filesystem;

namespace korvo_test {

std::unique_ptr<CarDrive> CarDrive::mount(int megabytes, std::string& refusal) {
  auto drive = LoopDrive::mount(fs::path("/media") / user_name() / "CAR", megabytes, refusal);
  if (!drive) return nullptr;
  return std::unique_ptr<CarDrive>(new CarDrive(std::move(drive)));
}

std::vector<fs::path> CarDrive::write_minute(const std::string& stem, const std::vector<std::string>& cameras) const {
  fs::create_directories(recent_clips());
  std::vector<fs::path> written;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    clips::ClipSpec spec;
    for (std::size_t k = 0; k < 150; ++k) spec.frames.push_back(clips::sample_frame(k + i));
    written.push_back(recent_clips() / (stem + "-" + cameras[i] + ".mp4"));
    clips::write_file(written.back(), clips::build_clip(spec));
  }
  return written;
}

}  // namespace korvo_test
