// The update signature's strict Base64 against OpenSSL's encoder: any bytes
// encoded by OpenSSL decode back to themselves, and any text the decoder
// accepts is the encoding of what it answers, save the unused low bits of the
// last character before the padding (which the decoder, like the channel's
// rules, does not test). Everything else throws std::invalid_argument.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/updater/updater.h"

namespace {

std::string encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int alphabet_value(char c) {
  static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto at = alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Bytes -> OpenSSL's text -> the same bytes.
  if (core::updater::internal::decode_base64_strict(encode(input)) != input) std::abort();

  // Text -> bytes only when the text is their encoding.
  std::string decoded;
  try {
    decoded = core::updater::internal::decode_base64_strict(input);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string canonical = encode(decoded);
  if (canonical.size() != input.size()) std::abort();
  const std::size_t padding = input.size() - input.find_last_not_of('=') - 1;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == canonical[i]) continue;
    // Only the last data character may differ, and only in its unused bits.
    const bool last_data = padding > 0 && i + padding + 1 == input.size();
    const int unused_mask = padding == 1 ? 0x03 : 0x0f;
    if (!last_data || (alphabet_value(input[i]) & ~unused_mask) != (alphabet_value(canonical[i]) & ~unused_mask))
      std::abort();
  }
  return 0;
}
