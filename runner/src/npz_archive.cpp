/*
 * Builds the zip in one growing string: for each member a local header and then a deflate stream,
 * and after the last member the central directory and the end record. The .npy header and the
 * array bytes count as one file throughout, so checksum, uncompressed size and stream all cover
 * both. What the directory must repeat about a member is kept in an entry while that member is
 * written. Limits are checked along the way, and a throw discards the local string, so a caller
 * gets a whole archive or none.
 */
#include "runner/src/npz_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>

namespace runner {

namespace {

constexpr std::size_t kAlign = 64;  // NumPy pads its headers to this
constexpr std::uint32_t kLocalSignature = 0x04034b50u;
constexpr std::uint32_t kCentralSignature = 0x02014b50u;
constexpr std::uint32_t kEndSignature = 0x06054b50u;
constexpr std::uint16_t kVersion = 20;  // deflate, no 64-bit extension
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, the first date a zip can say
constexpr std::uint32_t kFileMode = 0100644u << 16;          // a regular file, rw-r--r--

// Low byte first whatever the host's byte order, as zip fields and the .npy length need.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Also low byte first: kLocalSignature, 0x04034b50, comes out as the bytes 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Continues a running checksum: start with 0, then pass the last result to go on with the next
// buffer. zlib takes the length as a uInt, so longer buffers go in pieces. With zero bytes crc
// comes back unchanged and data is not read.
std::uint32_t crc_of(std::uint32_t crc, const void* data, std::size_t bytes) {
  const auto* p = static_cast<const Bytef*>(data);
  while (bytes > 0) {
    const uInt n = static_cast<uInt>(std::min<std::size_t>(bytes, std::numeric_limits<uInt>::max()));
    crc = static_cast<std::uint32_t>(crc32(crc, p, n));
    p += n;
    bytes -= n;
  }
  return crc;
}

// Deflates the header then the data as one raw deflate stream, appended to out
// (each part below 4 GiB: the caller checks).
void deflate_into(std::string& out, const std::string& header, const void* data, std::size_t bytes, int level) {
  z_stream z{};
  // Negative window bits give a raw stream without zlib's own header and trailer, which is the
  // form a zip member takes.
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib could not start a deflate stream");
  // Declared only after the init succeeded, so deflateEnd releases zlib's state on the normal exit
  // and on every throw below.
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};
  const std::size_t start = out.size();
  out.resize(start + deflateBound(&z, static_cast<uLong>(header.size() + bytes)));
  auto feed = [&](const void* in, std::size_t n, int flush) {
    z.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(in));
    z.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    do {
      // The bound is only the first size; a full buffer grows here, for example from 1000 to 2524
      // bytes. Growing may move the string, so next_out is worked out again from total_out on each
      // turn.
      if (start + z.total_out == out.size()) out.resize(out.size() + out.size() / 2 + 1024);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + start + z.total_out);
      z.avail_out = static_cast<uInt>(
          std::min<std::size_t>(out.size() - start - z.total_out, std::numeric_limits<uInt>::max()));
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib failed to deflate a member");
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : z.avail_in > 0);
  };
  // Without a flush, zlib may hold back output once the header is consumed; the Z_FINISH call then
  // drains it together with the data, until the stream ends.
  feed(header.data(), header.size(), Z_NO_FLUSH);
  feed(data, bytes, Z_FINISH);
  out.resize(start + z.total_out);
}

}  // namespace

std::string npy_header(const std::string& descr, const std::vector<std::size_t>& shape) {
  // These characters would end or alter the quoted Python string that descr is placed in.
  if (descr.empty() || descr.find_first_of("'\\\n") != std::string::npos)
    throw std::invalid_argument("a .npy dtype must be a plain non-empty name, got '" + descr + "'");
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) dict += ", ";
    dict += std::to_string(shape[i]);
  }
  // A Python tuple of one needs its trailing comma: shape {5} gives (5,), while {2, 3} gives (2,
  // 3) and an empty shape gives ().
  dict += shape.size() == 1 ? ",), }" : "), }";
  // magic (6) + version (2) + length (2) + the dict, spaces, and a newline: a multiple of 64.
  const std::size_t total = (10 + dict.size() + 1 + kAlign - 1) / kAlign * kAlign;
  // The length field leaves out the 10 bytes before the dict. A dict of 60 characters gives total
  // 128 and length 118, so 57 spaces and the newline fill it up.
  const std::size_t length = total - 10;
  if (length > std::numeric_limits<std::uint16_t>::max())
    throw std::invalid_argument("a .npy header of format 1.0 holds at most 65535 bytes");
  dict.append(length - dict.size() - 1, ' ');
  dict.push_back('\n');
  // The explicit count of 8 keeps the final zero byte, which a plain C string conversion would
  // drop.
  std::string header("\x93NUMPY\x01\x00", 8);
  put16(header, static_cast<std::uint16_t>(length));
  return header + dict;
}

std::string npz_archive(const std::vector<NpyMember>& members, int level) {
  if (level < 0 || level > 9) throw std::invalid_argument("a deflate level is 0 to 9, got " + std::to_string(level));
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (members.size() > std::numeric_limits<std::uint16_t>::max())
    throw std::invalid_argument("a zip without its 64-bit extension holds at most 65535 members");
  struct Entry {
    std::string name;
    std::uint32_t crc, packed, size, offset;
  };
  std::vector<Entry> entries;
  entries.reserve(members.size());
  std::set<std::string> names;
  std::string out;
  // With no members this loop and the directory loop are skipped, and the archive is just the
  // 22-byte end record.
  for (const NpyMember& m : members) {
    std::string name = m.name + ".npy";
    if (m.name.empty() || !names.insert(name).second)
      throw std::invalid_argument("archive members need distinct non-empty names, got '" + m.name + "'");
    if (name.size() > std::numeric_limits<std::uint16_t>::max())
      throw std::invalid_argument("an archive member's name is too long");
    const std::string header = npy_header(m.descr, m.shape);
    const std::size_t size = header.size() + m.bytes;
    // Must come before the narrowing casts below: size goes into a 32-bit field and into zlib's
    // uInt, and out.size() becomes this member's 32-bit offset.
    if (size > kLimit || out.size() > kLimit)
      throw std::invalid_argument("an archive member beyond 4 GiB needs the zip's 64-bit extension");
    const std::uint32_t crc = crc_of(crc_of(0, header.data(), header.size()), m.data, m.bytes);
    const std::size_t offset = out.size();
    put32(out, kLocalSignature);
    put16(out, kVersion);
    put16(out, 0);  // flags: sizes and crc are in this header
    put16(out, kDeflated);
    put16(out, 0);  // time 00:00
    put16(out, kDosDate);
    put32(out, crc);
    // An index rather than a pointer, since out may reallocate while the member is deflated.
    const std::size_t sizes_at = out.size();
    put32(out, 0);  // compressed size, set below
    put32(out, static_cast<std::uint32_t>(size));
    put16(out, static_cast<std::uint16_t>(name.size()));
    put16(out, 0);  // no extra field
    out += name;
    const std::size_t data_at = out.size();
    deflate_into(out, header, m.data, m.bytes, level);
    const std::size_t packed = out.size() - data_at;
    if (packed > kLimit) throw std::invalid_argument("an archive member beyond 4 GiB needs the zip's 64-bit extension");
    // Fills the placeholder in the same byte order as put32. The flags promise that the sizes
    // stand in the local header, so this cannot be left to the directory.
    for (int i = 0; i < 4; ++i) out[sizes_at + i] = static_cast<char>((packed >> (8 * i)) & 0xFF);
    entries.push_back({std::move(name), crc, static_cast<std::uint32_t>(packed), static_cast<std::uint32_t>(size),
                       static_cast<std::uint32_t>(offset)});
  }
  const std::size_t directory_at = out.size();
  // Same order as the members; each offset leads a reader back to that member's local header.
  for (const Entry& e : entries) {
    put32(out, kCentralSignature);
    put16(out, kVersion);  // made by
    put16(out, kVersion);  // needed
    put16(out, 0);
    put16(out, kDeflated);
    put16(out, 0);
    put16(out, kDosDate);
    put32(out, e.crc);
    put32(out, e.packed);
    put32(out, e.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);  // extra
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, kFileMode);
    put32(out, e.offset);
    out += e.name;
  }
  const std::size_t directory_bytes = out.size() - directory_at;
  // Once the whole string fits in 32 bits, so do the directory's size and position, which are
  // narrowed below.
  if (out.size() > kLimit) throw std::invalid_argument("an archive beyond 4 GiB needs the zip's 64-bit extension");
  put32(out, kEndSignature);
  put16(out, 0);
  put16(out, 0);
  // The count is written twice: entries on this disk and entries in total, equal for a single-disk
  // archive.
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory_bytes));
  put32(out, static_cast<std::uint32_t>(directory_at));
  put16(out, 0);  // no comment
  return out;
}

}  // namespace runner
