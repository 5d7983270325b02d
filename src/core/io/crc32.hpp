// The CRC-32 of zip archives (and zlib's crc32): reflected polynomial 0xEDB88320,
// register started at and finished by complementing. Used to check the members of a
// saved roadmap, so it must agree with zlib's for every input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brimquell {

// The checksum of `n` bytes at `data` continued from `crc`, the checksum of what came
// before them (0 for none), as zlib.crc32(data, crc) gives it.
std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t n) noexcept;

}  // namespace brimquell
