// Helpers shared by the files of the Roadmap class (roadmap_*.cpp); not part of its
// interface.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace brimquell {
namespace roadmap_detail {

// Lists of up to this many rows find repeated neighbours by a scan, longer ones by a
// mark per vertex.
inline constexpr Eigen::Index kScanRows = 16;

inline bool has_nan(const double* data, Eigen::Index n) noexcept {
  for (Eigen::Index i = 0; i < n; ++i)
    if (std::isnan(data[i])) return true;
  return false;
}

// A 64-bit hash of a state's coordinates in which -0.0 and 0.0 agree, as they do under
// StateLess. NaN never needs care: no stored key holds one, so a state with NaN equals
// no key whatever its hash.
inline std::uint64_t hash_state(const double* x, Eigen::Index n) noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double v = x[i] == 0.0 ? 0.0 : x[i];
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    h = (h ^ b) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  h ^= h >> 29;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 32;
  return h;
}

// Equality under StateLess for states of one length without NaN in `key`.
inline bool same_state(const double* a, const double* key, Eigen::Index n) noexcept {
  for (Eigen::Index i = 0; i < n; ++i)
    if (!(a[i] == key[i])) return false;
  return true;
}

// A hint that *p will be read (or written) soon; nothing where the compiler has none.
inline void prefetch(const void* p) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

inline bool same_bits(const double* a, const double* b, Eigen::Index n) noexcept {
  return std::memcmp(a, b, static_cast<std::size_t>(n) * sizeof(double)) == 0;
}

}  // namespace roadmap_detail
}  // namespace brimquell
