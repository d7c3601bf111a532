#include "core/storage/staging_file.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace core::storage::staging {

StagedFile::StagedFile(std::string path) : path_(std::move(path)) {
  std::error_code error;
  file_ = platform::file::OutputFile::create(path_, platform::file::FinalLink::kFollow,
                                             std::filesystem::perms(0666), error);
  if (error) throw std::system_error(error, "create " + path_);
  buffer_.reserve(BUFFER_BYTES);
}

void StagedFile::flush() {
  if (buffer_.empty()) return;
  digest_.update(buffer_);
  if (const std::error_code error = file_.write(buffer_)) throw std::system_error(error, "write " + path_);
  size_ += buffer_.size();
  buffer_.clear();
}

void StagedFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > BUFFER_BYTES) {
    flush();
    if (bytes.size() >= BUFFER_BYTES) {
      // Large enough to go to the file without a copy.
      digest_.update(bytes);
      if (const std::error_code error = file_.write(bytes)) throw std::system_error(error, "write " + path_);
      size_ += bytes.size();
      return;
    }
  }
  buffer_.append(bytes);
}

Written StagedFile::close() {
  flush();
  if (const std::error_code error = file_.close()) throw std::system_error(error, "write " + path_);
  return {size_, digest_.hex()};
}

Written write_file(const std::string& path, std::string_view bytes) {
  StagedFile file(path);
  file.write(bytes);
  return file.close();
}

}  // namespace core::storage::staging
