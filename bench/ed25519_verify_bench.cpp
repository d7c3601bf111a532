// Ed25519 verification of a 1 MiB manifest-sized message next to libsodium's
// verification of the same signature, in one run. Also the check alone on an
// empty message (the fixed cost: decoding and the two scalar multiplications)
// and SHA-512 over 1 MiB (the part that grows with the message).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>

#include "base/ed25519_verify.h"

namespace {

struct Signed {
  std::string key;
  std::string message;
  std::string signature;
};

const unsigned char* uc(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Signed signed_message(std::size_t size) {
  if (sodium_init() < 0) std::abort();
  std::mt19937_64 rng(42);
  Signed s{std::string(32, '\0'), std::string(size, '\0'), std::string(64, '\0')};
  for (char& c : s.message) c = static_cast<char>(rng());
  std::array<unsigned char, 64> secret{};
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(s.key.data()), secret.data());
  crypto_sign_detached(reinterpret_cast<unsigned char*>(s.signature.data()), nullptr, uc(s.message),
                       s.message.size(), secret.data());
  return s;
}

void BM_Verify(benchmark::State& state) {
  const Signed s = signed_message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    if (!core::ed25519_verify::verify(s.key, s.message, s.signature)) state.SkipWithError("signature refused");
  if (state.range(0) > 0) state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Baseline_LibsodiumVerify(benchmark::State& state) {
  const Signed s = signed_message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    if (crypto_sign_verify_detached(uc(s.signature), uc(s.message), s.message.size(), uc(s.key)) != 0)
      state.SkipWithError("signature refused");
  if (state.range(0) > 0) state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Baseline_LibsodiumVerify)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Baseline_Sha512(benchmark::State& state) {
  const Signed s = signed_message(static_cast<std::size_t>(state.range(0)));
  std::array<unsigned char, 64> digest{};
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_Digest(s.message.data(), s.message.size(), digest.data(), &size, EVP_sha512(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Baseline_Sha512)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
