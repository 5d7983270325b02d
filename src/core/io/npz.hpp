// The members of a .npz archive laid out as numpy's savez lays them out: a zip archive
// whose .npy members are stored uncompressed, each with a plain header. Reading one is
// a walk over its bytes; anything else is left to a general reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brimquell {

// A .npy member, with the fields of its header.
struct NpyMember {
  std::string name;   // as in the archive, ".npy" included
  std::string descr;  // the array's type, e.g. "<f8"
  bool fortran_order = false;
  std::vector<std::int64_t> shape;
  std::size_t data_offset = 0;  // where the array's bytes start in the archive
  std::size_t data_size = 0;    // the member's bytes from there on
};

// Fills `out` with the .npy members of the `n` bytes at `data`, in the order of the
// archive's directory, and returns true, when the archive is one that Python's
// zipfile reads (as numpy's load opens it) without an error and its .npy members are
// all laid out plainly: the directory at the end with no comment and no zip64
// records, ASCII member names, each .npy member stored, unencrypted, of the same size
// before and after compression, its local header agreeing, its bytes within the
// archive and before the next member's, its CRC-32 right, and its header exactly as
// numpy's save writes one: "{'descr': '<type>', 'fortran_order': False|True,
// 'shape': (...), }" padded with spaces, at most 10000 bytes, in .npy format 1.0 or
// 2.0. Returns false for anything else, which a general reader must then read (and
// may refuse). Never reads outside the n bytes.
bool plain_npz_members(const unsigned char* data, std::size_t n, std::vector<NpyMember>& out);

}  // namespace brimquell
