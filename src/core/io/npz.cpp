#include "core/io/npz.hpp"

#include <algorithm>
#include <cstring>

#include "core/io/crc32.hpp"

namespace brimquell {
namespace {

std::uint32_t u16(const unsigned char* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}
std::uint32_t u32(const unsigned char* p) noexcept { return u16(p) | u16(p + 2) << 16; }

constexpr std::size_t kEndRecord = 22;       // end of central directory
constexpr std::size_t kZip64Locator = 20;    // zip64 end of central directory locator
constexpr std::size_t kDirectoryEntry = 46;  // central directory file header
constexpr std::size_t kLocalHeader = 30;
constexpr std::uint32_t kMaxExtractVersion = 63;  // the newest zipfile reads
constexpr std::size_t kMaxHeader = 10000;         // the longest header read directly
// Flags of members zipfile refuses or needs a password for: encrypted, compressed
// patched data, strong encryption.
constexpr std::uint32_t kRefusedFlags = 0x1 | 0x20 | 0x40;

// Names that every decoding zipfile may apply leaves as they are (and that no system
// rewrites: no backslash, which is a separator on some).
bool plain_name(const unsigned char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] < 0x20 || p[i] > 0x7E || p[i] == '\\') return false;
  return true;
}

// Parses a .npy header as numpy's save writes it (the text a regular expression of
// files.py matches): every character in its place, digits only where numbers go.
class HeaderParser {
 public:
  HeaderParser(const unsigned char* p, std::size_t n) : p_(p), end_(p + n) {}

  bool parse(NpyMember& m) {
    if (!literal("{'descr': '")) return false;
    const unsigned char* type = p_;
    if (p_ == end_ || (*p_ != '<' && *p_ != '>' && *p_ != '|' && *p_ != '=')) return false;
    ++p_;
    if (p_ == end_ || !((*p_ >= 'a' && *p_ <= 'z') || (*p_ >= 'A' && *p_ <= 'Z'))) return false;
    ++p_;
    if (!digits()) return false;
    m.descr.assign(reinterpret_cast<const char*>(type), static_cast<std::size_t>(p_ - type));
    if (!literal("', 'fortran_order': ")) return false;
    if (literal("False"))
      m.fortran_order = false;
    else if (literal("True"))
      m.fortran_order = true;
    else
      return false;
    if (!literal(", 'shape': (")) return false;
    m.shape.clear();
    if (p_ != end_ && *p_ != ')') {
      std::int64_t x;
      if (!number(x)) return false;
      m.shape.push_back(x);
      if (end_ - p_ >= 2 && p_[0] == ',' && p_[1] == ')') {
        ++p_;  // "(5,)"
      } else {
        while (literal(", ")) {
          if (!number(x)) return false;
          m.shape.push_back(x);
        }
        if (m.shape.size() < 2) return false;  // "(5)" is no tuple
      }
    }
    if (!literal("), }")) return false;
    while (p_ != end_ && *p_ == ' ') ++p_;
    if (p_ != end_ && *p_ == '\n') ++p_;
    return p_ == end_;
  }

 private:
  bool literal(const char* s) {
    const std::size_t k = std::strlen(s);
    if (static_cast<std::size_t>(end_ - p_) < k || std::memcmp(p_, s, k) != 0) return false;
    p_ += k;
    return true;
  }
  bool digits() {
    const unsigned char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }
  // A dimension; refused past 18 digits, which no array the archive holds can have.
  bool number(std::int64_t& x) {
    const unsigned char* from = p_;
    if (!digits() || p_ - from > 18) return false;
    x = 0;
    for (const unsigned char* q = from; q != p_; ++q) x = x * 10 + (*q - '0');
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool plain_npz_members(const unsigned char* data, std::size_t n, std::vector<NpyMember>& out) {
  out.clear();
  if (n < kEndRecord) return false;
  const unsigned char* end_record = data + n - kEndRecord;
  if (std::memcmp(end_record, "PK\x05\x06", 4) != 0 || u16(end_record + 20) != 0) return false;
  if (n >= kEndRecord + kZip64Locator &&
      std::memcmp(end_record - kZip64Locator, "PK\x06\x07", 4) == 0)
    return false;
  const std::size_t dir_size = u32(end_record + 12);
  const std::size_t dir_offset = u32(end_record + 16);
  // The directory right before the end record: an archive with nothing before it.
  if (dir_size > n - kEndRecord || dir_offset != n - kEndRecord - dir_size) return false;

  struct Entry {
    std::size_t name_at, name_size, header_offset, size;
    std::uint32_t crc;
    bool npy;
  };
  std::vector<Entry> entries;
  for (std::size_t at = dir_offset; at < dir_offset + dir_size;) {
    if (dir_offset + dir_size - at < kDirectoryEntry) return false;
    const unsigned char* e = data + at;
    if (std::memcmp(e, "PK\x01\x02", 4) != 0) return false;
    const std::uint32_t extract_version = e[6];
    const std::uint32_t flags = u16(e + 8);
    const std::uint32_t method = u16(e + 10);
    const std::size_t compressed = u32(e + 20);
    const std::size_t size = u32(e + 24);
    const std::size_t name_size = u16(e + 28);
    const std::size_t extra_size = u16(e + 30);
    const std::size_t comment_size = u16(e + 32);
    if (extra_size != 0 || comment_size != 0 || extract_version > kMaxExtractVersion) return false;
    if (dir_offset + dir_size - at - kDirectoryEntry < name_size) return false;
    const unsigned char* name = e + kDirectoryEntry;
    if (!plain_name(name, name_size)) return false;
    const bool npy = name_size >= 4 && std::memcmp(name + name_size - 4, ".npy", 4) == 0;
    if (npy && (method != 0 || (flags & kRefusedFlags) != 0 || compressed != size)) return false;
    entries.push_back({at + kDirectoryEntry, name_size, u32(e + 42), size, u32(e + 16), npy});
    at += kDirectoryEntry + name_size;
  }

  // Each member ends before the next one (by offset) begins, or the directory does.
  std::vector<std::size_t> starts;
  starts.reserve(entries.size() + 1);
  for (const Entry& e : entries) starts.push_back(e.header_offset);
  std::sort(starts.begin(), starts.end());
  if (std::adjacent_find(starts.begin(), starts.end()) != starts.end()) return false;
  starts.push_back(dir_offset);

  out.reserve(entries.size());
  for (const Entry& e : entries) {
    if (!e.npy) continue;
    const std::size_t limit = *std::upper_bound(starts.begin(), starts.end() - 1, e.header_offset);
    if (e.header_offset >= dir_offset || limit - e.header_offset < kLocalHeader) return false;
    const unsigned char* local = data + e.header_offset;
    if (std::memcmp(local, "PK\x03\x04", 4) != 0) return false;
    const std::size_t name_size = u16(local + 26);
    const std::size_t extra_size = u16(local + 28);
    if (name_size != e.name_size) return false;
    const std::size_t begin = e.header_offset + kLocalHeader + name_size + extra_size;
    if (begin > limit || limit - begin < e.size) return false;
    if (std::memcmp(local + kLocalHeader, data + e.name_at, name_size) != 0) return false;
    const unsigned char* member = data + begin;
    if (crc32(0, member, e.size) != e.crc) return false;

    // The .npy header: magic, version, the header's length, the header.
    if (e.size < 10 || std::memcmp(member, "\x93NUMPY", 6) != 0) return false;
    std::size_t header_at, header_size;
    if (member[6] == 1 && member[7] == 0) {
      header_size = u16(member + 8);
      header_at = 10;
    } else if (member[6] == 2 && member[7] == 0 && e.size >= 12) {
      header_size = u32(member + 8);
      header_at = 12;
    } else {
      return false;
    }
    if (header_size > kMaxHeader || e.size - header_at < header_size) return false;
    NpyMember m;
    if (!HeaderParser(member + header_at, header_size).parse(m)) return false;
    m.name.assign(reinterpret_cast<const char*>(data + e.name_at), e.name_size);
    m.data_offset = begin + header_at + header_size;
    m.data_size = e.size - header_at - header_size;
    out.push_back(std::move(m));
  }
  return true;
}

}  // namespace brimquell
