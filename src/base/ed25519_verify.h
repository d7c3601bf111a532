// Ed25519 signature verification: pure Ed25519 (no context, no pre-hashing) on
// the edwards25519 curve, verify only. The update channel check calls `verify`
// with its pinned public key, the exact bytes of the manifest and the decoded
// signature; this module never signs and holds no private key.
//
// What counts as a valid signature, byte for byte:
//   - the key is 32 bytes and the signature 64 bytes: the encoded point R, then
//     the scalar S as 32 little-endian bytes (all 256 bits read, none masked);
//   - a point's encoding is its y as a 255-bit little-endian integer with the
//     lowest bit of x in bit 255. y must be canonical (below p = 2^255 - 19), and
//     x = 0 with that bit set is refused, so every point has one encoding only;
//   - S must be canonical: S < L, the order of the base point B;
//   - h is SHA-512 of R's bytes, the key's bytes (both exactly as given, never
//     re-encoded) and the message, as a little-endian integer reduced modulo L;
//   - the signature holds when [S]B = R + [h]A, the group equation without the
//     cofactor: one that holds only multiplied by 8 is refused. Points of small
//     order and points outside B's subgroup are allowed as A and as R.
//
// Arithmetic is exact (OpenSSL big integers modulo p and L); [S]B and [h]A are
// plain double-and-add from the lowest bit, without precomputed tables.
//
// Thread-safety: pure. The constants are computed once, on first use, under the
// language's thread-safe static initialisation; any function may run on any
// thread at the same time as any other.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::ed25519_verify {

// True when `signature` is a valid signature of `message` under `public_key`
// by the rules above; false otherwise. Every input, of any length and content,
// gives an answer: a key that is not 32 bytes, a signature that is not 64 bytes,
// a key or R that does not decode, S >= L and a signature that fails the
// equation all give false, as do (refusing rather than failing) running out
// of memory and a digest facility without SHA-512. Takes a few milliseconds
// plus the time to hash the message; not constant-time, which is sound because
// every input is public.
bool verify(std::string_view public_key, std::string_view message,
            std::string_view signature) noexcept;

// ---------------------------------------------------------------------------
// The arithmetic behind verify. Only verify and its tests call these.

// An exact integer of any size, sign included (the operations below produce
// only non-negative ones). A value type: copies are deep.
// Throws std::bad_alloc when memory runs out.
class Integer {
 public:
  Integer();  // 0
  explicit Integer(std::uint64_t value);
  Integer(const Integer& other);
  // A moved-from Integer may only be assigned to or destroyed.
  Integer(Integer&& other) noexcept;
  Integer& operator=(const Integer& other);
  Integer& operator=(Integer&& other) noexcept;
  ~Integer();

  // Decimal digits with an optional leading "-". Throws std::invalid_argument
  // for anything else.
  static Integer from_decimal(std::string_view digits);
  // `bytes` read as an unsigned little-endian integer (empty gives 0).
  static Integer from_le_bytes(std::string_view bytes);

  std::string to_decimal() const;
  // The value as exactly `width` little-endian bytes. Throws std::invalid_argument
  // when it is negative or does not fit.
  std::string to_le_bytes(std::size_t width) const;

  friend bool operator==(const Integer& a, const Integer& b);

  // The underlying OpenSSL number, for arithmetic that this type does not offer.
  const BIGNUM* get() const { return bn_; }
  BIGNUM* get() { return bn_; }

 private:
  BIGNUM* bn_;
};

// A point in extended coordinates: the affine point x = X/Z, y = Y/Z, with
// x·y = T/Z, all modulo p. The neutral point is (0, 1, 1, 0). Every coordinate
// of a point that decoding, addition or multiplication produces lies in [0, p).
struct Point {
  Integer X;
  Integer Y;
  Integer Z;
  Integer T;
};

// The field prime 2^255 - 19.
const Integer& _p();
// The curve constant -121665/121666 modulo p.
const Integer& _d();
// The base point's y, 4/5 modulo p.
const Integer& _g_y();
// The base point's x: the even root that _recover_x gives for _g_y.
const Integer& _g_x();

namespace internal {
// The order of the base point's group, 2^252 + 27742317777372353535851937790883648493.
const Integer& L();
// 2^((p-1)/4) modulo p, a square root of -1.
const Integer& I();
// The base point B: (_g_x, _g_y, 1, _g_x·_g_y mod p).
const Point& G();
}  // namespace internal

// x^(p-2) mod p: the inverse of x modulo p, and 0 for a multiple of p. Any
// integer is accepted (it is reduced modulo p first).
Integer _modp_inv(const Integer& x);

// The x that lies on the curve with `y` and whose lowest bit is `sign_bit` (only
// its lowest bit counts); nothing when y is outside [0, p), when y has no point
// on the curve, or when x would be 0 with the sign bit set.
std::optional<Integer> _recover_x(const Integer& y, unsigned sign_bit);

// The point that 32 bytes encode (y in the low 255 bits, little-endian; the sign
// of x in bit 255), with Z = 1; nothing for any other length or an encoding that
// _recover_x refuses.
std::optional<Point> _decompress(std::string_view bytes);

// P1 + P2 by the complete formulas for extended coordinates (a = -1, k = 2d), so
// it also doubles (P1 = P2) and adds the neutral point. Coordinates may be any
// integers; the result's lie in [0, p).
Point _point_add(const Point& p1, const Point& p2);

// [s]P by double-and-add from the lowest bit; the neutral point for s = 0.
// Throws std::invalid_argument for a negative s.
Point _point_mul(const Integer& s, const Point& p);

// Whether P1 and P2 are the same affine point: X1·Z2 = X2·Z1 and Y1·Z2 = Y2·Z1
// modulo p (T is not compared).
bool _point_equal(const Point& p1, const Point& p2);

}  // namespace core::ed25519_verify
