// Ed25519 verification against the RFC 8032 vectors, against thousands of
// signatures made by libsodium and by OpenSSL, and against signatures built here
// from the curve's arithmetic for every rule where a verifier can go wrong.
//
// libsodium and OpenSSL serve as references only on well-formed keys and
// signatures: their own verifiers refuse small-order points and some encodings
// that the rules here accept, so the edge cases are checked against the rules
// themselves. The arithmetic that builds those cases is OpenSSL's BIGNUM used
// directly, libsodium's SHA-512 and its group operations, apart from the module's
// point operations, which are themselves checked against libsodium first.
#include "base/ed25519_verify.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Failed comparisons show numbers in decimal.
namespace core::ed25519_verify {
void PrintTo(const Integer& value, std::ostream* out) { *out << value.to_decimal(); }
}  // namespace core::ed25519_verify

namespace {

namespace ev = core::ed25519_verify;
using ev::Integer;
using ev::Point;

// ---------------------------------------------------------------------------
// Helpers

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 15]);
  }
  return out;
}

const unsigned char* uc(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

void need(int ok) { ASSERT_EQ(ok, 1) << "BIGNUM operation failed"; }

// Scalar and field arithmetic for building cases, on BIGNUM directly.
class Math {
 public:
  Math() : ctx_(BN_CTX_new(), &BN_CTX_free) {}

  Integer mod(const Integer& a, const Integer& m) {
    Integer r;
    need(BN_nnmod(r.get(), a.get(), m.get(), ctx_.get()));
    return r;
  }
  Integer mul(const Integer& a, const Integer& b, const Integer& m) {
    Integer r;
    need(BN_mod_mul(r.get(), a.get(), b.get(), m.get(), ctx_.get()));
    return r;
  }
  Integer add(const Integer& a, const Integer& b, const Integer& m) {
    Integer r;
    need(BN_mod_add(r.get(), a.get(), b.get(), m.get(), ctx_.get()));
    return r;
  }
  Integer sub(const Integer& a, const Integer& b, const Integer& m) {
    Integer r;
    need(BN_mod_sub(r.get(), a.get(), b.get(), m.get(), ctx_.get()));
    return r;
  }
  static Integer plain_add(const Integer& a, const Integer& b) {
    Integer r;
    need(BN_add(r.get(), a.get(), b.get()));
    return r;
  }
  static Integer power_of_two(int n) {
    Integer r;
    need(BN_set_bit(r.get(), n));
    return r;
  }

  // The affine coordinates of a point.
  std::pair<Integer, Integer> affine(const Point& point) {
    const Integer z_inv = ev::_modp_inv(point.Z);
    return {mul(point.X, z_inv, ev::_p()), mul(point.Y, z_inv, ev::_p())};
  }

  // The standard 32-byte encoding: y little-endian, the lowest bit of x in bit 255.
  std::string encode(const Point& point) {
    auto [x, y] = affine(point);
    std::string bytes = y.to_le_bytes(32);
    if (BN_is_odd(x.get())) bytes[31] = static_cast<char>(bytes[31] | 0x80);
    return bytes;
  }

  // The point whose affine coordinates are (x, y), Z = 1.
  Point point(const Integer& x, const Integer& y) { return Point{x, y, Integer(1), mul(x, y, ev::_p())}; }

  Point negate(const Point& point) {
    const Integer zero;
    return Point{sub(zero, point.X, ev::_p()), point.Y, point.Z, sub(zero, point.T, ev::_p())};
  }

 private:
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_;
};

const Point& neutral() {
  static const Point n{Integer(0), Integer(1), Integer(1), Integer(0)};
  return n;
}

bool is_neutral(const Point& point) { return ev::_point_equal(point, neutral()); }

// h = SHA-512(R || A || M) mod L, with libsodium's SHA-512.
Integer challenge(std::string_view r_bytes, std::string_view key, std::string_view message) {
  const std::string input = std::string(r_bytes) + std::string(key) + std::string(message);
  std::array<unsigned char, crypto_hash_sha512_BYTES> digest{};
  crypto_hash_sha512(digest.data(), uc(input), input.size());
  return Math().mod(Integer::from_le_bytes(std::string_view(reinterpret_cast<const char*>(digest.data()), 64)),
                    ev::internal::L());
}

std::string signature_of(std::string_view r_bytes, const Integer& s) { return std::string(r_bytes) + s.to_le_bytes(32); }

// A signature made the way a signer makes one, but with any secret scalar `a`,
// any nonce `r` and any key bytes (which need not be [a]B): R = [r]B,
// S = (r + h·a) mod L.
std::string sign(const Integer& a, const Integer& r, std::string_view key, std::string_view message) {
  Math m;
  const std::string r_bytes = m.encode(ev::_point_mul(r, ev::internal::G()));
  const Integer h = challenge(r_bytes, key, message);
  return signature_of(r_bytes, m.add(r, m.mul(h, a, ev::internal::L()), ev::internal::L()));
}

// A message, chosen by counting, whose challenge h under R and the key satisfies `want`.
template <typename Want>
std::string message_where(std::string_view r_bytes, std::string_view key, Want want) {
  for (int i = 0;; ++i) {
    std::string message = "message " + std::to_string(i);
    if (want(challenge(r_bytes, key, message))) return message;
  }
}

unsigned low_bits(const Integer& v, int n) {
  unsigned out = 0;
  for (int i = 0; i < n; ++i) out |= (BN_is_bit_set(v.get(), i) ? 1u : 0u) << i;
  return out;
}

// A point of order 8 from the math: [L]P keeps only the part of a curve point P
// outside B's subgroup, which lies in the cyclic torsion group of order 8; the
// first P whose part has order 8 gives the point.
Point point_of_order_8() {
  Math m;
  for (std::uint64_t y = 2;; ++y) {
    const std::optional<Integer> x = ev::_recover_x(Integer(y), 0);
    if (!x) continue;
    const Point torsion = ev::_point_mul(ev::internal::L(), m.point(*x, Integer(y)));
    if (!is_neutral(ev::_point_mul(Integer(4), torsion))) return torsion;
  }
}

struct SodiumInit : ::testing::Environment {
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};
const auto* const SODIUM = ::testing::AddGlobalTestEnvironment(new SodiumInit);

// ---------------------------------------------------------------------------
// Constants and point operations

TEST(Ed25519Constants, HoldTheirDefiningValues) {
  Math m;
  const Integer& p = ev::_p();
  EXPECT_EQ(p.to_decimal(), "57896044618658097711785492504343953926634992332820282019728792003956564819949");
  EXPECT_EQ(ev::internal::L().to_decimal(),
            "7237005577332262213973186563042994240857116359379907606001950938285454250989");
  // d·121666 = -121665, I·I = -1, g_y·5 = 4 (mod p).
  EXPECT_EQ(m.mul(ev::_d(), Integer(121666), p), m.sub(Integer(0), Integer(121665), p));
  EXPECT_EQ(m.mul(ev::internal::I(), ev::internal::I(), p), m.sub(Integer(0), Integer(1), p));
  EXPECT_EQ(m.mul(ev::_g_y(), Integer(5), p), Integer(4));
  EXPECT_EQ(ev::internal::I().to_decimal(),
            "19681161376707505956807079304988542015446066515923890162744021073123829784752");
  EXPECT_EQ(ev::_g_x().to_decimal(),
            "15112221349535400772501151409588531511454012693041857206046113283949847762202");
  EXPECT_FALSE(BN_is_odd(ev::_g_x().get()));
  const Point& g = ev::internal::G();
  EXPECT_EQ(g.X, ev::_g_x());
  EXPECT_EQ(g.Y, ev::_g_y());
  EXPECT_EQ(g.Z, Integer(1));
  EXPECT_EQ(g.T, m.mul(ev::_g_x(), ev::_g_y(), p));
  // B has order L.
  EXPECT_TRUE(is_neutral(ev::_point_mul(ev::internal::L(), g)));
  EXPECT_FALSE(is_neutral(g));
}

TEST(Ed25519Constants, AreRightWhenFirstUsedOnManyThreadsAtOnce) {
  // Under ctest each test runs in a process of its own: here the constants are first
  // computed while eight threads ask for them.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = Math().encode(ev::internal::G()); });
  for (std::thread& t : threads) t.join();
  for (const std::string& s : seen) EXPECT_EQ(to_hex(s), "5866666666666666666666666666666666666666666666666666666666666666");
}

TEST(Ed25519Decompress, BasePointFromItsStandardEncoding) {
  const std::string encoding = from_hex("5866666666666666666666666666666666666666666666666666666666666666");
  const std::optional<Point> b = ev::_decompress(encoding);
  ASSERT_TRUE(b);
  const Point& g = ev::internal::G();
  EXPECT_EQ(b->X, g.X);
  EXPECT_EQ(b->Y, g.Y);
  EXPECT_EQ(b->Z, g.Z);
  EXPECT_EQ(b->T, g.T);
  // libsodium's [1]B encodes to the same bytes.
  std::array<unsigned char, 32> one{1}, out{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(out.data(), one.data()), 0);
  EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), 32)), to_hex(encoding));
}

TEST(Ed25519ModpInv, InvertsModuloPAndGivesZeroForZero) {
  Math m;
  const Integer& p = ev::_p();
  struct Case {
    Integer x;
    Integer inverse;
  };
  Integer half = Math::plain_add(p, Integer(1));  // (p + 1) / 2 is the inverse of 2
  ASSERT_EQ(BN_rshift1(half.get(), half.get()), 1);
  const Case cases[] = {
      {Integer(0), Integer(0)},
      {p, Integer(0)},
      {Math::plain_add(p, p), Integer(0)},
      {Integer(1), Integer(1)},
      {Integer(2), half},
      {Math::plain_add(p, Integer(2)), half},  // reduced modulo p first
      {m.sub(Integer(0), Integer(1), p), m.sub(Integer(0), Integer(1), p)},
  };
  for (const Case& c : cases) EXPECT_EQ(ev::_modp_inv(c.x).to_decimal(), c.inverse.to_decimal()) << c.x.to_decimal();

  // Random values against OpenSSL's extended-Euclid inverse.
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  for (int i = 0; i < 200; ++i) {
    Integer x;
    ASSERT_EQ(BN_rand_range(x.get(), p.get()), 1);
    if (BN_is_zero(x.get())) continue;
    Integer expected;
    ASSERT_NE(BN_mod_inverse(expected.get(), x.get(), p.get(), ctx.get()), nullptr);
    EXPECT_EQ(ev::_modp_inv(x), expected) << x.to_decimal();
  }
}

TEST(Ed25519RecoverX, FollowsTheCurveAndTheSignBit) {
  Math m;
  const Integer& p = ev::_p();
  const Integer p_minus_1 = m.sub(Integer(0), Integer(1), p);

  // y outside [0, p): every non-canonical y is refused, whatever the sign.
  for (const Integer& y : {p, Math::plain_add(p, Integer(1)), Math::plain_add(p, Integer(18))})
    for (unsigned sign : {0u, 1u}) EXPECT_FALSE(ev::_recover_x(y, sign)) << y.to_decimal();

  // x = 0 (y = 1 and y = p - 1): only with the sign bit clear.
  for (const Integer& y : {Integer(1), p_minus_1}) {
    ASSERT_TRUE(ev::_recover_x(y, 0));
    EXPECT_EQ(*ev::_recover_x(y, 0), Integer(0));
    EXPECT_FALSE(ev::_recover_x(y, 1));
  }

  // The base point: the even root, and p minus it for the odd one.
  EXPECT_EQ(*ev::_recover_x(ev::_g_y(), 0), ev::_g_x());
  EXPECT_EQ(*ev::_recover_x(ev::_g_y(), 1), m.sub(p, ev::_g_x(), p));

  // y = 0 needs the second root (x·x = -1): the step that multiplies by I.
  const std::optional<Integer> x0 = ev::_recover_x(Integer(0), 1);
  ASSERT_TRUE(x0);
  EXPECT_EQ(m.mul(*x0, *x0, p), p_minus_1);
  EXPECT_TRUE(BN_is_odd(x0->get()));

  // y = 2 has no point: (y·y - 1)/(d·y·y + 1) is not a square (Euler's criterion).
  const Integer four(4);
  const Integer u = m.mul(Integer(3), ev::_modp_inv(m.add(m.mul(ev::_d(), four, p), Integer(1), p)), p);
  Integer exponent = p_minus_1;
  ASSERT_EQ(BN_rshift1(exponent.get(), p_minus_1.get()), 1);
  Integer legendre;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  ASSERT_EQ(BN_mod_exp(legendre.get(), u.get(), exponent.get(), p.get(), ctx.get()), 1);
  ASSERT_EQ(legendre, p_minus_1);
  EXPECT_FALSE(ev::_recover_x(Integer(2), 0));
  EXPECT_FALSE(ev::_recover_x(Integer(2), 1));

  // Every recovered x lies on the curve -x² + y² = 1 + d·x²·y², with the asked parity.
  for (int found = 0; found < 40;) {
    Integer y;
    ASSERT_EQ(BN_rand_range(y.get(), p.get()), 1);
    for (unsigned sign : {0u, 1u}) {
      const std::optional<Integer> x = ev::_recover_x(y, sign);
      if (!x) continue;
      ++found;
      const Integer x2 = m.mul(*x, *x, p), y2 = m.mul(y, y, p);
      EXPECT_EQ(m.sub(y2, x2, p), m.add(Integer(1), m.mul(ev::_d(), m.mul(x2, y2, p), p), p)) << y.to_decimal();
      EXPECT_EQ(BN_is_odd(x->get()) ? 1u : 0u, sign) << y.to_decimal();
    }
  }
}

TEST(Ed25519Decompress, RefusesWrongLengthsAndNonCanonicalEncodings) {
  Math m;
  const std::string base = m.encode(ev::internal::G());
  for (std::size_t size : {0, 1, 31, 33, 64}) EXPECT_FALSE(ev::_decompress(std::string(size, '\x01'))) << size;
  EXPECT_FALSE(ev::_decompress(base + std::string(1, '\0')));

  // The 19 values of y from p to 2^255 - 1, with either sign bit.
  for (std::uint64_t k = 0; k < 19; ++k) {
    const std::string y = Math::plain_add(ev::_p(), Integer(k)).to_le_bytes(32);
    EXPECT_FALSE(ev::_decompress(y)) << k;
    std::string signed_y = y;
    signed_y[31] = static_cast<char>(signed_y[31] | 0x80);
    EXPECT_FALSE(ev::_decompress(signed_y)) << k;
  }
  // y = 1 with the sign bit set (x = 0 with sign 1); with it clear, the neutral point.
  std::string one(32, '\0');
  one[0] = 1;
  const std::optional<Point> n = ev::_decompress(one);
  ASSERT_TRUE(n);
  EXPECT_TRUE(is_neutral(*n));
  one[31] = static_cast<char>(0x80);
  EXPECT_FALSE(ev::_decompress(one));
}

TEST(Ed25519Decompress, RoundTripsLibsodiumPoints) {
  Math m;
  for (int i = 0; i < 100; ++i) {
    std::array<unsigned char, 32> bytes{};
    crypto_core_ed25519_random(bytes.data());
    const std::string encoding(reinterpret_cast<const char*>(bytes.data()), 32);
    const std::optional<Point> point = ev::_decompress(encoding);
    ASSERT_TRUE(point) << to_hex(encoding);
    EXPECT_EQ(point->Z, Integer(1));
    EXPECT_EQ(point->T, m.mul(point->X, point->Y, ev::_p()));
    EXPECT_EQ(to_hex(m.encode(*point)), to_hex(encoding));
  }
}

TEST(Ed25519PointAdd, MatchesLibsodium) {
  Math m;
  for (int i = 0; i < 100; ++i) {
    std::array<unsigned char, 32> a{}, b{}, sum{}, twice{};
    crypto_core_ed25519_random(a.data());
    crypto_core_ed25519_random(b.data());
    ASSERT_EQ(crypto_core_ed25519_add(sum.data(), a.data(), b.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(twice.data(), a.data(), a.data()), 0);
    const Point pa = *ev::_decompress(std::string_view(reinterpret_cast<const char*>(a.data()), 32));
    const Point pb = *ev::_decompress(std::string_view(reinterpret_cast<const char*>(b.data()), 32));
    EXPECT_EQ(m.encode(ev::_point_add(pa, pb)), std::string_view(reinterpret_cast<const char*>(sum.data()), 32));
    EXPECT_EQ(m.encode(ev::_point_add(pa, pa)), std::string_view(reinterpret_cast<const char*>(twice.data()), 32));
  }
}

TEST(Ed25519PointAdd, IsCompleteOnNeutralInverseAndScaledCoordinates) {
  Math m;
  const Point& g = ev::internal::G();
  const Point two_g = ev::_point_add(g, g);
  EXPECT_TRUE(ev::_point_equal(ev::_point_add(g, neutral()), g));
  EXPECT_TRUE(ev::_point_equal(ev::_point_add(neutral(), g), g));
  EXPECT_TRUE(is_neutral(ev::_point_add(neutral(), neutral())));
  EXPECT_TRUE(is_neutral(ev::_point_add(g, m.negate(g))));
  // The same point with every coordinate times 7 (Z = 7) adds the same way.
  const Integer seven(7);
  const Point g7{m.mul(g.X, seven, ev::_p()), m.mul(g.Y, seven, ev::_p()), seven, m.mul(g.T, seven, ev::_p())};
  EXPECT_EQ(m.encode(ev::_point_add(g7, g)), m.encode(two_g));
  EXPECT_EQ(m.encode(ev::_point_add(g7, g7)), m.encode(two_g));
  // Every coordinate of a sum lies in [0, p).
  const Point sum = ev::_point_add(g7, two_g);
  for (const Integer* c : {&sum.X, &sum.Y, &sum.Z, &sum.T}) {
    EXPECT_FALSE(BN_is_negative(c->get()));
    EXPECT_LT(BN_cmp(c->get(), ev::_p().get()), 0);
  }
}

TEST(Ed25519PointMul, MatchesLibsodiumAndTheGroupOrder) {
  Math m;
  const Point& g = ev::internal::G();
  for (int i = 0; i < 40; ++i) {
    std::array<unsigned char, 32> point{}, scalar{}, product{};
    crypto_core_ed25519_random(point.data());
    crypto_core_ed25519_scalar_random(scalar.data());
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(product.data(), scalar.data(), point.data()), 0);
    const Integer s = Integer::from_le_bytes(std::string_view(reinterpret_cast<const char*>(scalar.data()), 32));
    const Point p = *ev::_decompress(std::string_view(reinterpret_cast<const char*>(point.data()), 32));
    EXPECT_EQ(to_hex(m.encode(ev::_point_mul(s, p))),
              to_hex(std::string_view(reinterpret_cast<const char*>(product.data()), 32)));
  }
  // 0 gives the neutral point, which equals (0, 5, 5, 0); 1 gives the point; L + 1 too.
  const Point zero_g = ev::_point_mul(Integer(0), g);
  EXPECT_EQ(zero_g.X, Integer(0));
  EXPECT_EQ(zero_g.Y, Integer(1));
  EXPECT_EQ(zero_g.Z, Integer(1));
  EXPECT_EQ(zero_g.T, Integer(0));
  EXPECT_TRUE(ev::_point_equal(zero_g, Point{Integer(0), Integer(5), Integer(5), Integer(0)}));
  EXPECT_TRUE(is_neutral(ev::_point_mul(Integer(0), point_of_order_8())));
  EXPECT_TRUE(ev::_point_equal(ev::_point_mul(Integer(1), g), g));
  EXPECT_TRUE(ev::_point_equal(ev::_point_mul(Math::plain_add(ev::internal::L(), Integer(1)), g), g));
  EXPECT_THROW(ev::_point_mul(Integer::from_decimal("-1"), g), std::invalid_argument);
}

TEST(Ed25519PointEqual, ComparesAffinePointsNotT) {
  Math m;
  const Point& g = ev::internal::G();
  const Integer three(3);
  const Point g3{m.mul(g.X, three, ev::_p()), m.mul(g.Y, three, ev::_p()), three, Integer(12345)};
  struct Case {
    const char* what;
    Point a;
    Point b;
    bool equal;
  };
  const Case cases[] = {
      {"neutral, scaled, T differs", neutral(), Point{Integer(0), Integer(5), Integer(5), Integer(99)}, true},
      {"base point, scaled by 3, T wrong", g, g3, true},
      {"base point and its negation (x differs)", g, m.negate(g), false},
      {"base point and its double", g, ev::_point_add(g, g), false},
      {"same x, y differs", g, Point{g.X, Integer(1), Integer(1), g.T}, false},
      {"neutral and the point of order 2", neutral(), m.point(Integer(0), m.sub(Integer(0), Integer(1), ev::_p())), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ev::_point_equal(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(ev::_point_equal(c.b, c.a), c.equal) << c.what;
  }
}

// ---------------------------------------------------------------------------
// verify: RFC 8032 section 7.1

struct RfcVector {
  const char* name;
  const char* secret;
  const char* key;
  std::string message;
  const char* signature;
};

const std::vector<RfcVector>& rfc_vectors() {
  static const std::vector<RfcVector> vectors = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", from_hex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", from_hex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       from_hex("08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
                "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
                "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
                "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
                "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
                "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
                "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
                "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
                "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
                "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
                "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
                "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
                "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
                "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
                "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
                "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
                "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
                "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
                "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
                "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
                "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
                "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
                "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
                "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
                "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
                "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
                "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
                "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
                "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
                "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
                "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
                "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0"),
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
       "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       from_hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  return vectors;
}

// Runs `check(i)` for i in [0, count) on all processors; returns the i for which
// it returned false.
template <typename Check>
std::vector<std::size_t> failures_of(std::size_t count, Check check) {
  const std::size_t workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::vector<std::size_t>> failed(workers);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < count; i += workers)
        if (!check(i)) failed[w].push_back(i);
    });
  for (std::thread& t : threads) t.join();
  std::vector<std::size_t> all;
  for (const auto& f : failed) all.insert(all.end(), f.begin(), f.end());
  return all;
}

std::string flip_bit(std::string bytes, std::size_t bit) {
  bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
  return bytes;
}

TEST(Ed25519Verify, RfcVectorsHold) {
  for (const RfcVector& v : rfc_vectors()) {
    const std::string key = from_hex(v.key), signature = from_hex(v.signature);
    EXPECT_TRUE(ev::verify(key, v.message, signature)) << v.name;
    // The vectors as typed in: libsodium derives the same key from the secret
    // and makes the same signature.
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 64> sk{}, sig{};
    ASSERT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), uc(from_hex(v.secret))), 0);
    EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(pk.data()), 32)), v.key) << v.name;
    ASSERT_EQ(crypto_sign_detached(sig.data(), nullptr, uc(v.message), v.message.size(), sk.data()), 0);
    EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(sig.data()), 64)), v.signature) << v.name;
  }
  EXPECT_EQ(rfc_vectors()[3].message.size(), 1023u);
}

TEST(Ed25519Verify, RfcVectorsFailWithAnyBitOfMessageOrSignatureFlipped) {
  for (const RfcVector& v : rfc_vectors()) {
    const std::string key = from_hex(v.key), signature = from_hex(v.signature);
    const std::vector<std::size_t> signature_bits =
        failures_of(512, [&](std::size_t bit) { return !ev::verify(key, v.message, flip_bit(signature, bit)); });
    EXPECT_TRUE(signature_bits.empty()) << v.name << ": still valid with signature bit " << signature_bits.front();
    // Every bit of the short messages; every 31st of the long one.
    const std::size_t step = v.message.size() > 100 ? 31 : 1;
    const std::vector<std::size_t> message_bits = failures_of(v.message.size() * 8 / step, [&](std::size_t i) {
      return !ev::verify(key, flip_bit(v.message, i * step), signature);
    });
    EXPECT_TRUE(message_bits.empty()) << v.name << ": still valid with message bit " << message_bits.front() * step;
  }
}

// ---------------------------------------------------------------------------
// verify: signatures from libsodium and OpenSSL

struct Signed {
  std::string key;
  std::string message;
  std::string signature;
};

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

Signed sign_with_libsodium(std::size_t i) {
  std::mt19937_64 rng(i);
  const std::string seed = random_bytes(rng, 32);
  Signed s{std::string(32, '\0'), random_bytes(rng, rng() % 600), std::string(64, '\0')};
  std::array<unsigned char, 64> sk{};
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(s.key.data()), sk.data(), uc(seed));
  crypto_sign_detached(reinterpret_cast<unsigned char*>(s.signature.data()), nullptr, uc(s.message),
                       s.message.size(), sk.data());
  return s;
}

Signed sign_with_openssl(std::size_t i) {
  std::mt19937_64 rng(1000000 + i);
  const std::string seed = random_bytes(rng, 32);
  Signed s{std::string(32, '\0'), random_bytes(rng, rng() % 600), std::string(64, '\0')};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, uc(seed), seed.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t key_size = 32, signature_size = 64;
  if (!pkey || !md ||
      EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(s.key.data()), &key_size) != 1 ||
      EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(s.signature.data()), &signature_size, uc(s.message),
                     s.message.size()) != 1)
    s.signature.clear();  // verify must then say false, and the test fails
  return s;
}

// The signature holds; tampered with in one of five ways, chosen by `i`, it
// does not: a random bit of the message, of R, of S or of the key flipped, or
// a byte added to the message.
bool holds_and_tampering_fails(const Signed& s, std::size_t i) {
  std::mt19937_64 rng(7 * i + 1);
  if (!ev::verify(s.key, s.message, s.signature)) return false;
  switch (i % 5) {
    case 0:
      if (s.message.empty()) return !ev::verify(s.key, "x", s.signature);
      return !ev::verify(s.key, flip_bit(s.message, rng() % (s.message.size() * 8)), s.signature);
    case 1:
      return !ev::verify(s.key, s.message, flip_bit(s.signature, rng() % 256));
    case 2:
      return !ev::verify(s.key, s.message, flip_bit(s.signature, 256 + rng() % 256));
    case 3:
      return !ev::verify(flip_bit(s.key, rng() % 256), s.message, s.signature);
    default:
      return !ev::verify(s.key, s.message + "x", s.signature);
  }
}

TEST(Ed25519Verify, LibsodiumSignaturesHoldAndTamperedOnesFail) {
  const std::vector<std::size_t> failed =
      failures_of(2000, [](std::size_t i) { return holds_and_tampering_fails(sign_with_libsodium(i), i); });
  EXPECT_TRUE(failed.empty()) << failed.size() << " failures, first case " << failed.front();
}

TEST(Ed25519Verify, OpenSslSignaturesHoldAndTamperedOnesFail) {
  const std::vector<std::size_t> failed =
      failures_of(1000, [](std::size_t i) { return holds_and_tampering_fails(sign_with_openssl(i), i); });
  EXPECT_TRUE(failed.empty()) << failed.size() << " failures, first case " << failed.front();
}

// ---------------------------------------------------------------------------
// verify: the rules, each with a signature built to pass every other check

TEST(Ed25519Verify, WrongLengthsFailWhateverTheRest) {
  const RfcVector& v = rfc_vectors()[1];
  const std::string key = from_hex(v.key), signature = from_hex(v.signature);
  ASSERT_TRUE(ev::verify(key, v.message, signature));
  struct Case {
    const char* what;
    std::string key;
    std::string signature;
  };
  const Case cases[] = {
      {"empty key", "", signature},
      {"31-byte key", key.substr(0, 31), signature},
      {"33-byte key", key + std::string(1, '\0'), signature},
      {"64-byte key", key + key, signature},
      {"empty signature", key, ""},
      {"63-byte signature", key, signature.substr(0, 63)},
      {"65-byte signature", key, signature + std::string(1, '\0')},
      {"signature twice", key, signature + signature},
      {"both empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(ev::verify(c.key, v.message, c.signature)) << c.what;
}

TEST(Ed25519Verify, NonCanonicalSFails) {
  for (const RfcVector& v : rfc_vectors()) {
    const std::string key = from_hex(v.key), signature = from_hex(v.signature);
    const std::string r_bytes = signature.substr(0, 32);
    const Integer s = Integer::from_le_bytes(std::string_view(signature).substr(32));
    // S + L satisfies the equation as well as S does ([S + L]B = [S]B), but is
    // not the canonical scalar.
    const Integer s_plus_l = Math::plain_add(s, ev::internal::L());
    ASSERT_TRUE(ev::_point_equal(ev::_point_mul(s_plus_l, ev::internal::G()), ev::_point_mul(s, ev::internal::G())));
    EXPECT_FALSE(ev::verify(key, v.message, signature_of(r_bytes, s_plus_l))) << v.name;
    // Any of the three highest bits of the last byte: S >= 2^253 > L.
    for (int bit : {253, 254, 255}) {
      Integer high = s;
      ASSERT_EQ(BN_set_bit(high.get(), bit), 1);
      EXPECT_FALSE(ev::verify(key, v.message, signature_of(r_bytes, high))) << v.name << " bit " << bit;
    }
  }
}

// The encoding of the neutral point (y = 1, sign 0): a key of small order (order
// 1). With it R + [h]A = R whatever h is, so R = [S]B with any S is a valid
// signature of every message. The rules here have no small-order check, so such
// signatures hold (libsodium refuses this key).
std::string neutral_key() {
  std::string key(32, '\0');
  key[0] = 1;
  return key;
}

TEST(Ed25519Verify, SRangeEndsJustBelowL) {
  Math m;
  const Integer l_minus_1 = m.sub(Integer(0), Integer(1), ev::internal::L());
  const std::string minus_b = m.encode(ev::_point_mul(l_minus_1, ev::internal::G()));
  EXPECT_TRUE(ev::verify(neutral_key(), "any", signature_of(minus_b, l_minus_1)));
  // S = 0 and S = L both put [S]B at the neutral point; only 0 is canonical.
  const std::string r_neutral = m.encode(neutral());
  EXPECT_TRUE(ev::verify(neutral_key(), "any", signature_of(r_neutral, Integer(0))));
  EXPECT_FALSE(ev::verify(neutral_key(), "any", signature_of(r_neutral, ev::internal::L())));
}

// A signature that a key of small order `order` (a point T with [order]T = O)
// accepts whatever its decoded point: R = [r]B and S = r, over a message whose h
// is a multiple of `order`, so that R + [h]A = R = [S]B.
Signed torsion_key_signature(std::string_view key, unsigned order) {
  Math m;
  const Integer r(12345);
  const std::string r_bytes = m.encode(ev::_point_mul(r, ev::internal::G()));
  std::string message = message_where(r_bytes, key, [&](const Integer& h) { return low_bits(h, 3) % order == 0; });
  return Signed{std::string(key), std::move(message), signature_of(r_bytes, r)};
}

// A point's y written with `k` added to p: the non-canonical twin of y = k.
std::string non_canonical_y(std::uint64_t k, unsigned sign) {
  std::string bytes = Math::plain_add(ev::_p(), Integer(k)).to_le_bytes(32);
  if (sign != 0) bytes[31] = static_cast<char>(bytes[31] | 0x80);
  return bytes;
}

TEST(Ed25519Verify, NonCanonicalYOfTheKeyFails) {
  // y = p + 1 reads as y = 1 (the neutral point) to a decoder that reduces y
  // modulo p, and y = p as y = 0, a point of order 4. Signatures built to hold
  // for those points hold with the canonical encodings and fail with the twins.
  struct Case {
    std::uint64_t k;
    unsigned order;
  };
  for (const Case c : {Case{1, 1}, Case{0, 4}}) {
    const std::string canonical = Integer(c.k).to_le_bytes(32);
    const Signed good = torsion_key_signature(canonical, c.order);
    EXPECT_TRUE(ev::verify(good.key, good.message, good.signature)) << c.k;
    const Signed twin = torsion_key_signature(non_canonical_y(c.k, 0), c.order);
    EXPECT_FALSE(ev::verify(twin.key, twin.message, twin.signature)) << c.k;
  }
  // Every non-canonical y, either sign, under an otherwise valid signature.
  const Signed weak = torsion_key_signature(non_canonical_y(1, 0), 1);
  for (std::uint64_t k = 0; k < 19; ++k)
    for (unsigned sign : {0u, 1u}) EXPECT_FALSE(ev::verify(non_canonical_y(k, sign), weak.message, weak.signature)) << k;
}

TEST(Ed25519Verify, NonCanonicalYOfRFails) {
  // R = the neutral point with A = [a]B: S = h·a makes [S]B = R + [h]A. With
  // R written as y = p + 1 the same construction (h over those bytes) would hold
  // for a decoder that reduces y; here it fails.
  Math m;
  const Integer a(4242);
  const std::string key = m.encode(ev::_point_mul(a, ev::internal::G()));
  const auto signature_with_r = [&](const std::string& r_bytes) {
    return signature_of(r_bytes, m.mul(challenge(r_bytes, key, "m"), a, ev::internal::L()));
  };
  EXPECT_TRUE(ev::verify(key, "m", signature_with_r(Integer(1).to_le_bytes(32))));
  EXPECT_FALSE(ev::verify(key, "m", signature_with_r(non_canonical_y(1, 0))));
  for (std::uint64_t k = 0; k < 19; ++k)
    for (unsigned sign : {0u, 1u}) EXPECT_FALSE(ev::verify(key, "m", signature_with_r(non_canonical_y(k, sign)))) << k;
}

TEST(Ed25519Verify, XZeroWithTheSignBitSetFails) {
  // x = 0 has y = 1 (the neutral point) or y = p - 1 (the point of order 2); each
  // has one encoding, with the sign bit clear.
  Math m;
  const std::string order_2 = m.sub(Integer(0), Integer(1), ev::_p()).to_le_bytes(32);
  struct Case {
    std::string key;
    unsigned order;
  };
  for (const Case& c : {Case{neutral_key(), 1}, Case{order_2, 2}}) {
    const Signed good = torsion_key_signature(c.key, c.order);
    EXPECT_TRUE(ev::verify(good.key, good.message, good.signature)) << c.order;
    std::string with_sign = c.key;
    with_sign[31] = static_cast<char>(with_sign[31] | 0x80);
    const Signed bad = torsion_key_signature(with_sign, c.order);
    EXPECT_FALSE(ev::verify(bad.key, bad.message, bad.signature)) << c.order;
  }
  // As R: the neutral point with the sign bit set, under A = [a]B and S = h·a.
  const Integer a(4242);
  const std::string key = m.encode(ev::_point_mul(a, ev::internal::G()));
  std::string r_bytes = neutral_key();
  r_bytes[31] = static_cast<char>(0x80);
  EXPECT_FALSE(ev::verify(key, "m", signature_of(r_bytes, m.mul(challenge(r_bytes, key, "m"), a, ev::internal::L()))));
}

TEST(Ed25519Verify, KeyOrROffTheCurveFails) {
  // y = 2 has no x on the curve (checked with Euler's criterion above).
  const RfcVector& v = rfc_vectors()[2];
  const std::string key = from_hex(v.key), signature = from_hex(v.signature);
  for (unsigned sign : {0u, 1u}) {
    std::string off = Integer(2).to_le_bytes(32);
    if (sign != 0) off[31] = static_cast<char>(0x80);
    EXPECT_FALSE(ev::verify(off, v.message, signature)) << sign;
    EXPECT_FALSE(ev::verify(key, v.message, off + signature.substr(32))) << sign;
  }
}

TEST(Ed25519Verify, SignatureThatHoldsOnlyWithTheCofactorFails) {
  // A = [a]B + T with T of order 8, R = [r]B, S = r + h·a. Then
  // R + [h]A = [S]B + [h]T: the equation holds exactly when h is a multiple of
  // 8, while the equation multiplied by 8 always holds ([8][h]T = O).
  Math m;
  const Point t = point_of_order_8();
  ASSERT_TRUE(is_neutral(ev::_point_mul(Integer(8), t)));
  ASSERT_FALSE(is_neutral(ev::_point_mul(Integer(4), t)));
  const Integer a(4242), r(999);
  const Point a_point = ev::_point_add(ev::_point_mul(a, ev::internal::G()), t);
  const std::string key = m.encode(a_point);
  const std::string r_bytes = m.encode(ev::_point_mul(r, ev::internal::G()));

  const std::string only_with_cofactor =
      message_where(r_bytes, key, [](const Integer& h) { return low_bits(h, 3) != 0; });
  const std::string signature = sign(a, r, key, only_with_cofactor);
  EXPECT_FALSE(ev::verify(key, only_with_cofactor, signature));
  const Integer h = challenge(r_bytes, key, only_with_cofactor);
  const Integer s = Integer::from_le_bytes(std::string_view(signature).substr(32));
  const Point eight_sb = ev::_point_mul(Integer(8), ev::_point_mul(s, ev::internal::G()));
  const Point eight_rha = ev::_point_mul(Integer(8), ev::_point_add(*ev::_decompress(r_bytes), ev::_point_mul(h, a_point)));
  EXPECT_TRUE(ev::_point_equal(eight_sb, eight_rha));

  const std::string without_cofactor =
      message_where(r_bytes, key, [](const Integer& h) { return low_bits(h, 3) == 0; });
  EXPECT_TRUE(ev::verify(key, without_cofactor, sign(a, r, key, without_cofactor)));
}

TEST(Ed25519Verify, SmallOrderRThatSatisfiesTheEquationHolds) {
  // No small-order check on R or A (libsodium refuses all of these).
  Math m;
  const Integer a(4242);
  const Point t = point_of_order_8();

  // R = the neutral point (order 1), A = [a]B, S = h·a.
  const std::string key = m.encode(ev::_point_mul(a, ev::internal::G()));
  const std::string r_neutral = m.encode(neutral());
  EXPECT_TRUE(ev::verify(key, "m", signature_of(r_neutral, m.mul(challenge(r_neutral, key, "m"), a, ev::internal::L()))));

  // R = T of order 8 and A = [a]B + T, S = h·a: R + [h]A = [S]B + [h + 1]T, which
  // holds when h ≡ 7 (mod 8) and fails otherwise.
  const std::string mixed_key = m.encode(ev::_point_add(ev::_point_mul(a, ev::internal::G()), t));
  const std::string r_t = m.encode(t);
  for (unsigned residue : {7u, 3u}) {
    const std::string message =
        message_where(r_t, mixed_key, [&](const Integer& h) { return low_bits(h, 3) == residue; });
    const Integer s = m.mul(challenge(r_t, mixed_key, message), a, ev::internal::L());
    EXPECT_EQ(ev::verify(mixed_key, message, signature_of(r_t, s)), residue == 7) << residue;
  }

  // A = T itself (order 8) with R = [r]B, S = r and h a multiple of 8.
  const Signed torsion_key = torsion_key_signature(r_t, 8);
  EXPECT_TRUE(ev::verify(torsion_key.key, torsion_key.message, torsion_key.signature));
}

}  // namespace
