#include "base/ed25519_verify.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace core::ed25519_verify {

namespace {

// OpenSSL's big-integer calls fail only when they cannot allocate.
void need(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

BIGNUM* new_bignum() {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}

// Scratch numbers from a context's pool, handed back when this goes away.
template <std::size_t N>
class Scratch {
 public:
  explicit Scratch(BN_CTX* ctx) : ctx_(ctx) {
    BN_CTX_start(ctx_);
    for (BIGNUM*& bn : bns_) bn = BN_CTX_get(ctx_);
    // Once BN_CTX_get has failed it keeps failing: checking the last one suffices.
    if (bns_[N - 1] == nullptr) {
      BN_CTX_end(ctx_);
      throw std::bad_alloc();
    }
  }
  ~Scratch() { BN_CTX_end(ctx_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  BIGNUM* operator[](std::size_t i) { return bns_[i]; }

 private:
  BN_CTX* ctx_;
  std::array<BIGNUM*, N> bns_;
};

// Arithmetic modulo p on one scratch context. A context serves one thread at a
// time, so every top-level call makes its own; the steps of one verification
// share it. Results lie in [0, p) whatever the sign and size of the operands.
class Field {
 public:
  explicit Field(const BIGNUM* p) : p_(p), ctx_(BN_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
  }
  ~Field() { BN_CTX_free(ctx_); }
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  BN_CTX* ctx() { return ctx_; }

  void mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { need(BN_mod_mul(r, a, b, p_, ctx_)); }
  void add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { need(BN_mod_add(r, a, b, p_, ctx_)); }
  void sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { need(BN_mod_sub(r, a, b, p_, ctx_)); }
  // a^e for e >= 0; `r` may be `a` but not `e`.
  void pow(BIGNUM* r, const BIGNUM* a, const BIGNUM* e) {
    Scratch<1> base(ctx_);
    need(BN_nnmod(base[0], a, p_, ctx_));  // exponentiation wants its base in [0, p)
    need(BN_mod_exp(r, base[0], e, p_, ctx_));
  }
  // a^(p-2): the inverse of a, 0 for a multiple of p.
  void inverse(BIGNUM* r, const BIGNUM* a) {
    Scratch<1> e(ctx_);
    need(BN_copy(e[0], p_) != nullptr);
    need(BN_sub_word(e[0], 2));
    pow(r, a, e[0]);
  }

 private:
  const BIGNUM* p_;
  BN_CTX* ctx_;
};

// The curve's numbers, each from its defining formula.
struct Curve {
  Integer p;
  Integer L;
  Integer d;
  Integer k;  // 2·d, the factor of T1·T2 in point addition
  Integer I;
  Integer sqrt_exponent;  // (p + 3) / 8
};

Curve make_curve() {
  Curve c;
  need(BN_set_bit(c.p.get(), 255));
  need(BN_sub_word(c.p.get(), 19));
  need(BN_set_bit(c.L.get(), 252));
  need(BN_add(c.L.get(), c.L.get(), Integer::from_decimal("27742317777372353535851937790883648493").get()));

  Field f(c.p.get());
  Scratch<2> t(f.ctx());
  // d = -121665 / 121666
  need(BN_set_word(t[0], 121666));
  f.inverse(c.d.get(), t[0]);
  need(BN_set_word(t[0], 121665));
  BN_set_negative(t[0], 1);
  f.mul(c.d.get(), t[0], c.d.get());
  f.add(c.k.get(), c.d.get(), c.d.get());
  // I = 2^((p - 1) / 4)
  need(BN_rshift(t[0], c.p.get(), 2));  // p ≡ 1 mod 4: p >> 2 = (p - 1) / 4
  need(BN_set_word(t[1], 2));
  f.pow(c.I.get(), t[1], t[0]);
  need(BN_copy(c.sqrt_exponent.get(), c.p.get()) != nullptr);
  need(BN_add_word(c.sqrt_exponent.get(), 3));
  need(BN_rshift(c.sqrt_exponent.get(), c.sqrt_exponent.get(), 3));
  return c;
}

const Curve& curve() {
  static const Curve c = make_curve();
  return c;
}

// The operations of one computation, on one context.
class Ops {
 public:
  Ops() : c_(curve()), f_(c_.p.get()) {}

  Integer modp_inv(const Integer& x) {
    Integer r;
    f_.inverse(r.get(), x.get());
    return r;
  }

  std::optional<Integer> recover_x(const Integer& y, unsigned sign_bit) {
    const BIGNUM* p = c_.p.get();
    if (BN_is_negative(y.get()) || BN_cmp(y.get(), p) >= 0) return std::nullopt;
    Scratch<3> t(f_.ctx());
    BIGNUM* yy = t[0];
    BIGNUM* x2 = t[1];
    BIGNUM* divisor = t[2];
    f_.mul(yy, y.get(), y.get());
    // x2 = (y·y - 1) / (d·y·y + 1); the divisor is never 0 because -1/d is not a square.
    f_.mul(divisor, c_.d.get(), yy);
    f_.add(divisor, divisor, BN_value_one());
    f_.inverse(divisor, divisor);
    f_.sub(x2, yy, BN_value_one());
    f_.mul(x2, x2, divisor);

    const unsigned sign = sign_bit & 1u;
    Integer x;
    if (BN_is_zero(x2)) {
      if (sign != 0) return std::nullopt;
      return x;
    }
    f_.pow(x.get(), x2, c_.sqrt_exponent.get());
    BIGNUM* check = t[0];
    f_.mul(check, x.get(), x.get());
    f_.sub(check, check, x2);
    if (!BN_is_zero(check)) {
      f_.mul(x.get(), x.get(), c_.I.get());
      f_.mul(check, x.get(), x.get());
      f_.sub(check, check, x2);
      if (!BN_is_zero(check)) return std::nullopt;
    }
    if ((BN_is_odd(x.get()) ? 1u : 0u) != sign) need(BN_sub(x.get(), p, x.get()));
    return x;
  }

  std::optional<Point> decompress(std::string_view bytes) {
    if (bytes.size() != 32) return std::nullopt;
    Integer y = Integer::from_le_bytes(bytes);
    const unsigned sign = BN_is_bit_set(y.get(), 255) ? 1u : 0u;
    if (sign != 0) need(BN_clear_bit(y.get(), 255));
    std::optional<Integer> x = recover_x(y, sign);
    if (!x) return std::nullopt;
    Point point{std::move(*x), std::move(y), Integer(1), Integer()};
    f_.mul(point.T.get(), point.X.get(), point.Y.get());
    return point;
  }

  // out = p1 + p2. Every input is read before `out` is written, so `out` may be
  // `p1` or `p2`.
  void add_points(Point& out, const Point& p1, const Point& p2) {
    Scratch<6> t(f_.ctx());
    BIGNUM* a = t[0];
    BIGNUM* b = t[1];
    BIGNUM* c = t[2];
    BIGNUM* d = t[3];
    BIGNUM* u = t[4];
    BIGNUM* v = t[5];
    f_.sub(u, p1.Y.get(), p1.X.get());
    f_.sub(v, p2.Y.get(), p2.X.get());
    f_.mul(a, u, v);
    f_.add(u, p1.Y.get(), p1.X.get());
    f_.add(v, p2.Y.get(), p2.X.get());
    f_.mul(b, u, v);
    f_.mul(c, p1.T.get(), p2.T.get());
    f_.mul(c, c, c_.k.get());
    f_.mul(d, p1.Z.get(), p2.Z.get());
    f_.add(d, d, d);
    BIGNUM* e = u;
    BIGNUM* h = v;
    f_.sub(e, b, a);
    f_.add(h, b, a);
    BIGNUM* ff = a;
    BIGNUM* g = b;
    f_.sub(ff, d, c);
    f_.add(g, d, c);
    f_.mul(out.X.get(), e, ff);
    f_.mul(out.Y.get(), g, h);
    f_.mul(out.Z.get(), ff, g);
    f_.mul(out.T.get(), e, h);
  }

  Point mul_point(const Integer& s, const Point& p) {
    if (BN_is_negative(s.get())) throw std::invalid_argument("negative scalar");
    Point q{Integer(), Integer(1), Integer(1), Integer()};
    Point addend = p;
    const int bits = BN_num_bits(s.get());
    for (int i = 0; i < bits; ++i) {
      if (BN_is_bit_set(s.get(), i)) add_points(q, q, addend);
      add_points(addend, addend, addend);
    }
    return q;
  }

  bool equal_points(const Point& p1, const Point& p2) {
    Scratch<2> t(f_.ctx());
    f_.mul(t[0], p1.X.get(), p2.Z.get());
    f_.mul(t[1], p2.X.get(), p1.Z.get());
    if (BN_cmp(t[0], t[1]) != 0) return false;
    f_.mul(t[0], p1.Y.get(), p2.Z.get());
    f_.mul(t[1], p2.Y.get(), p1.Z.get());
    return BN_cmp(t[0], t[1]) == 0;
  }

  // SHA-512 of the parts one after another, as a little-endian integer modulo L.
  Integer hash_mod_l(std::initializer_list<std::string_view> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md) throw std::bad_alloc();
    bool ok = EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr) == 1;
    for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(md.get(), part.data(), part.size()) == 1;
    unsigned char digest[64];
    unsigned int size = 0;
    ok = ok && EVP_DigestFinal_ex(md.get(), digest, &size) == 1 && size == sizeof digest;
    if (!ok) throw std::runtime_error("SHA-512 is not available");
    Integer h = Integer::from_le_bytes(std::string_view(reinterpret_cast<const char*>(digest), size));
    need(BN_nnmod(h.get(), h.get(), c_.L.get(), f_.ctx()));
    return h;
  }

 private:
  const Curve& c_;
  Field f_;
};

// The base point, from its y and the even root that recover_x gives.
struct Base {
  Integer g_y;
  Integer g_x;
  Point G;
};

Base make_base() {
  const Curve& c = curve();
  Field f(c.p.get());
  Base b;
  Scratch<1> t(f.ctx());
  need(BN_set_word(t[0], 5));
  f.inverse(b.g_y.get(), t[0]);
  need(BN_set_word(t[0], 4));
  f.mul(b.g_y.get(), t[0], b.g_y.get());
  std::optional<Integer> x = Ops().recover_x(b.g_y, 0);
  // 4/5 is the y of a curve point by construction of the curve.
  if (!x) throw std::logic_error("the base point's y has no x");
  b.g_x = *x;
  b.G = Point{b.g_x, b.g_y, Integer(1), Integer()};
  f.mul(b.G.T.get(), b.g_x.get(), b.g_y.get());
  return b;
}

const Base& base() {
  static const Base b = make_base();
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Integer

Integer::Integer() : bn_(new_bignum()) {}

Integer::Integer(std::uint64_t value) : Integer() {
  static_assert(sizeof(BN_ULONG) >= sizeof(std::uint64_t));
  need(BN_set_word(bn_, static_cast<BN_ULONG>(value)));
}

Integer::Integer(const Integer& other) : bn_(BN_dup(other.bn_)) {
  if (bn_ == nullptr) throw std::bad_alloc();
}

Integer::Integer(Integer&& other) noexcept : bn_(std::exchange(other.bn_, nullptr)) {}

Integer& Integer::operator=(const Integer& other) {
  if (this == &other) return *this;
  if (bn_ == nullptr) {  // moved from
    bn_ = BN_dup(other.bn_);
    if (bn_ == nullptr) throw std::bad_alloc();
  } else {
    need(BN_copy(bn_, other.bn_) != nullptr);
  }
  return *this;
}

Integer& Integer::operator=(Integer&& other) noexcept {
  std::swap(bn_, other.bn_);
  return *this;
}

Integer::~Integer() { BN_free(bn_); }

Integer Integer::from_decimal(std::string_view digits) {
  const std::size_t sign = !digits.empty() && digits.front() == '-' ? 1 : 0;
  if (digits.size() == sign || digits.find_first_not_of("0123456789", sign) != std::string_view::npos)
    throw std::invalid_argument("not a decimal integer");
  const std::string text(digits);
  BIGNUM* bn = nullptr;
  // BN_dec2bn reads as many digits as there are: the text is all digits here.
  if (BN_dec2bn(&bn, text.c_str()) == 0) throw std::bad_alloc();
  Integer v;
  BN_free(v.bn_);
  v.bn_ = bn;
  return v;
}

Integer Integer::from_le_bytes(std::string_view bytes) {
  Integer v;
  if (BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                  v.bn_) == nullptr)
    throw std::bad_alloc();
  return v;
}

std::string Integer::to_decimal() const {
  char* text = BN_bn2dec(bn_);
  if (text == nullptr) throw std::bad_alloc();
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

std::string Integer::to_le_bytes(std::size_t width) const {
  if (BN_is_negative(bn_) || static_cast<std::size_t>(BN_num_bytes(bn_)) > width)
    throw std::invalid_argument("integer does not fit the width");
  std::string out(width, '\0');
  if (BN_bn2lebinpad(bn_, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width)) < 0)
    throw std::invalid_argument("integer does not fit the width");
  return out;
}

bool operator==(const Integer& a, const Integer& b) { return BN_cmp(a.bn_, b.bn_) == 0; }

// ---------------------------------------------------------------------------
// Constants and operations

const Integer& _p() { return curve().p; }
const Integer& _d() { return curve().d; }
const Integer& _g_y() { return base().g_y; }
const Integer& _g_x() { return base().g_x; }

namespace internal {
const Integer& L() { return curve().L; }
const Integer& I() { return curve().I; }
const Point& G() { return base().G; }
}  // namespace internal

Integer _modp_inv(const Integer& x) { return Ops().modp_inv(x); }

std::optional<Integer> _recover_x(const Integer& y, unsigned sign_bit) { return Ops().recover_x(y, sign_bit); }

std::optional<Point> _decompress(std::string_view bytes) { return Ops().decompress(bytes); }

Point _point_add(const Point& p1, const Point& p2) {
  Point sum;
  Ops().add_points(sum, p1, p2);
  return sum;
}

Point _point_mul(const Integer& s, const Point& p) { return Ops().mul_point(s, p); }

bool _point_equal(const Point& p1, const Point& p2) { return Ops().equal_points(p1, p2); }

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept {
  try {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    Ops ops;
    const std::optional<Point> a = ops.decompress(public_key);
    if (!a) return false;
    const std::string_view r_bytes = signature.substr(0, 32);
    const std::optional<Point> r = ops.decompress(r_bytes);
    if (!r) return false;
    // All 256 bits count: a set high bit makes S >= L and the signature invalid.
    const Integer s = Integer::from_le_bytes(signature.substr(32));
    if (BN_cmp(s.get(), curve().L.get()) >= 0) return false;
    const Integer h = ops.hash_mod_l({r_bytes, public_key, message});
    const Point sb = ops.mul_point(s, base().G);
    Point rha = ops.mul_point(h, *a);
    ops.add_points(rha, *r, rha);
    return ops.equal_points(sb, rha);
  } catch (const std::exception&) {
    // Out of memory or no SHA-512: refuse rather than fail the caller.
    return false;
  }
}

}  // namespace core::ed25519_verify
