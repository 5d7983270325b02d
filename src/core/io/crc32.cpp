#include "core/io/crc32.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRIMQUELL_CRC_CLMUL 1
#endif

namespace brimquell {
namespace {

constexpr std::uint32_t kPoly = 0xEDB88320u;  // x^32 + ... + 1, bit-reflected

// tables[k][b]: the register after b and then k zero bytes, from a zero register; eight
// of them let the table path take eight bytes per step.
struct Tables {
  std::uint32_t t[8][256];
};

constexpr Tables make_tables() {
  Tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (kPoly & (0u - (c & 1u)));
    tables.t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint32_t prev = tables.t[k - 1][b];
      tables.t[k][b] = (prev >> 8) ^ tables.t[0][prev & 0xFFu];
    }
  return tables;
}

constexpr Tables kTables = make_tables();

// Continues the bare register (not complemented) over n bytes.
std::uint32_t update_tables(std::uint32_t reg, const unsigned char* p, std::size_t n) noexcept {
  const auto& t = kTables.t;
  for (; n >= 8; p += 8, n -= 8) {
    // The bytes as little-endian words, whatever the machine's order.
    const std::uint32_t lo =
        (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24) ^ reg;
    const std::uint32_t hi = p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24;
    reg = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
  }
  for (; n > 0; ++p, --n) reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xFFu];
  return reg;
}

#ifdef BRIMQUELL_CRC_CLMUL

// The folding constants: x^e mod P, bit-reflected into 33 bits, for the distances the
// folds move a 64-bit half: 4 blocks of 16 bytes ahead (e = 512 +- 32) or one block
// (e = 128 +- 32). Computed here rather than copied, so they cannot be mistyped.
constexpr std::uint64_t reflected_power(int e) {
  std::uint64_t r = 1;  // x^0, in the plain (unreflected) order
  for (int i = 0; i < e; ++i) {
    r <<= 1;
    if (r & (std::uint64_t{1} << 32)) r ^= 0x104C11DB7ull;
  }
  std::uint64_t out = 0;  // reflect the 33 coefficients x^0 .. x^32
  for (int i = 0; i <= 32; ++i)
    if (r & (std::uint64_t{1} << i)) out |= std::uint64_t{1} << (32 - i);
  return out;
}
constexpr std::uint64_t kFold4Low = reflected_power(512 + 32);
constexpr std::uint64_t kFold4High = reflected_power(512 - 32);
constexpr std::uint64_t kFold1Low = reflected_power(128 + 32);
constexpr std::uint64_t kFold1High = reflected_power(128 - 32);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Folds the data, 64 bytes at a time, into 16 bytes with the same remainder, then
// finishes those and the tail by the tables. Needs n >= 64.
__attribute__((target("pclmul,sse2"))) std::uint32_t update_clmul(std::uint32_t reg,
                                                                  const unsigned char* p,
                                                                  std::size_t n) noexcept {
  const auto load = [](const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  };
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k4 =
      _mm_set_epi64x(static_cast<long long>(kFold4High), static_cast<long long>(kFold4Low));
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(fold(x0, k4), load(p));
    x1 = _mm_xor_si128(fold(x1, k4), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k4), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k4), load(p + 48));
  }
  const __m128i k1 =
      _mm_set_epi64x(static_cast<long long>(kFold1High), static_cast<long long>(kFold1Low));
  __m128i x = _mm_xor_si128(fold(x0, k1), x1);
  x = _mm_xor_si128(fold(x, k1), x2);
  x = _mm_xor_si128(fold(x, k1), x3);
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, k1), load(p));
  unsigned char rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  return update_tables(update_tables(0, rest, 16), p, n);
}

// The same with 32-byte registers, each holding two 16-byte blocks that fold alike,
// 128 bytes at a time where the processor multiplies both halves at once. Needs
// n >= 128.
constexpr std::uint64_t kFold8Low = reflected_power(1024 + 32);
constexpr std::uint64_t kFold8High = reflected_power(1024 - 32);

__attribute__((target("avx2,vpclmulqdq"))) inline __m256i load32(const unsigned char* q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

__attribute__((target("avx2,vpclmulqdq"))) inline __m256i fold32(__m256i y, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(y, k, 0x00),
                          _mm256_clmulepi64_epi128(y, k, 0x11));
}

__attribute__((target("avx2,vpclmulqdq,pclmul"))) std::uint32_t update_wide(
    std::uint32_t reg, const unsigned char* p, std::size_t n) noexcept {
  __m256i y0 =
      _mm256_xor_si256(load32(p), _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(reg)));
  __m256i y1 = load32(p + 32), y2 = load32(p + 64), y3 = load32(p + 96);
  p += 128;
  n -= 128;
  const __m256i k8 =
      _mm256_set_epi64x(static_cast<long long>(kFold8High), static_cast<long long>(kFold8Low),
                        static_cast<long long>(kFold8High), static_cast<long long>(kFold8Low));
  for (; n >= 128; p += 128, n -= 128) {
    y0 = _mm256_xor_si256(fold32(y0, k8), load32(p));
    y1 = _mm256_xor_si256(fold32(y1, k8), load32(p + 32));
    y2 = _mm256_xor_si256(fold32(y2, k8), load32(p + 64));
    y3 = _mm256_xor_si256(fold32(y3, k8), load32(p + 96));
  }
  // The eight 16-byte blocks in their order, folded into one.
  const __m128i blocks[8] = {_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1),
                             _mm256_castsi256_si128(y1), _mm256_extracti128_si256(y1, 1),
                             _mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1),
                             _mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1)};
  const __m128i k1 =
      _mm_set_epi64x(static_cast<long long>(kFold1High), static_cast<long long>(kFold1Low));
  __m128i x = blocks[0];
  for (int i = 1; i < 8; ++i) x = _mm_xor_si128(fold(x, k1), blocks[i]);
  for (; n >= 16; p += 16, n -= 16)
    x = _mm_xor_si128(fold(x, k1), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  unsigned char rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  return update_tables(update_tables(0, rest, 16), p, n);
}

bool has_clmul() noexcept {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return yes;
}

bool has_wide_clmul() noexcept {
  static const bool yes = __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
  return yes;
}

#endif

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t n) noexcept {
  std::uint32_t reg = ~crc;
#ifdef BRIMQUELL_CRC_CLMUL
  if (n >= 128 && has_wide_clmul()) return ~update_wide(reg, data, n);
  if (n >= 64 && has_clmul()) return ~update_clmul(reg, data, n);
#endif
  reg = update_tables(reg, data, n);
  return ~reg;
}

}  // namespace brimquell
