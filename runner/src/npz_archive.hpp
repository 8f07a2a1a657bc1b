#pragma once
// An .npz archive in memory: a zip of .npy files, each compressed with
// deflate, as NumPy's savez_compressed writes them and np.load reads them.
// Built in one call on any thread (no Python), so that a record's writer
// spends its time compressing without the interpreter lock.
#include <cstddef>
#include <string>
#include <vector>

namespace runner {

// One array of an archive: its member name (without ".npy"), the dtype as
// NumPy spells it in a .npy header ("<f4", "<i4", "|b1", "<U791"), its shape
// and its bytes in C order (not owned: they outlive the call).
struct NpyMember {
  std::string name;
  std::string descr;
  std::vector<std::size_t> shape;
  const void* data = nullptr;
  std::size_t bytes = 0;
};

// The .npy header of an array (format 1.0, padded to 64 bytes with the
// newline last). Throws std::invalid_argument for a descr or shape that no
// header of that format can hold.
std::string npy_header(const std::string& descr, const std::vector<std::size_t>& shape);

// The whole archive (local headers, deflated members, central directory),
// members in the order given, each compressed at `level` (0-9; zlib's).
// Throws std::invalid_argument for a level out of range, a member name that
// is empty or repeated, or a member beyond what a zip without its 64-bit
// extension holds; std::runtime_error when zlib fails.
std::string npz_archive(const std::vector<NpyMember>& members, int level);

}  // namespace runner
