#include "core/shell/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/file/file.h"

namespace core::digest {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  if (size != 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = DIGITS[md[i] >> 4];
    out[2 * i + 1] = DIGITS[md[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  platform::file::OpenError open_error;
  platform::file::InputFile file =
      platform::file::InputFile::open(path, platform::file::FinalLink::kFollow, open_error);
  if (!file.is_open()) throw std::system_error(open_error.error, path.string());
  Sha256 h;
  std::vector<unsigned char> buf(1 << 20);
  std::uint64_t offset = 0;
  for (;;) {
    std::error_code error;
    const std::size_t n = file.read_at(offset, buf.data(), buf.size(), error);
    if (error) throw std::system_error(error, path.string());
    if (n == 0) break;
    h.update(buf.data(), n);
    offset += n;
  }
  return h.hex();
}

}  // namespace core::digest
