// Ed25519 verification on arbitrary bytes: any key, signature and message give
// an answer without crashing; whatever libsodium's verifier accepts is accepted
// here too (its rules are this module's plus refusals of small-order points); and
// a signature that libsodium makes over the input, with a key from the input's
// first bytes, holds.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ed25519_verify.h"

namespace {

// Mostly the right length (32 or 64); one input in eight picks a length near it.
std::size_t pick_length(std::uint8_t selector, std::size_t right) {
  return (selector & 7) == 0 ? right - 15 + (selector >> 3) : right;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size >= 2) {
    const std::size_t key_size = pick_length(data[0], 32), signature_size = pick_length(data[1], 64);
    std::string_view rest = input.substr(2);
    const std::string_view key = rest.substr(0, key_size);
    rest.remove_prefix(key.size());
    const std::string_view signature = rest.substr(0, signature_size);
    rest.remove_prefix(signature.size());
    const std::string_view message = rest;
    const bool ours = core::ed25519_verify::verify(key, message, signature);
    if (key.size() == 32 && signature.size() == 64) {
      const auto* u = reinterpret_cast<const unsigned char*>(signature.data());
      const bool sodium = crypto_sign_verify_detached(u, reinterpret_cast<const unsigned char*>(message.data()),
                                                      message.size(),
                                                      reinterpret_cast<const unsigned char*>(key.data())) == 0;
      if (sodium && !ours) std::abort();
    }
  }

  std::array<unsigned char, 32> seed{}, key{};
  std::array<unsigned char, 64> secret{}, signature{};
  for (std::size_t i = 0; i < seed.size() && i < size; ++i) seed[i] = data[i];
  crypto_sign_seed_keypair(key.data(), secret.data(), seed.data());
  crypto_sign_detached(signature.data(), nullptr, data, size, secret.data());
  if (!core::ed25519_verify::verify(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), input,
                                    std::string_view(reinterpret_cast<const char*>(signature.data()),
                                                     signature.size())))
    std::abort();
  return 0;
}
