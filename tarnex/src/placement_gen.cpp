#include "placement_gen.hpp"

#include <array>
#include <bit>

#include "internal_error.hpp"
#include "pieces.hpp"

namespace tarnex {
namespace {

// Working sets are 8 words (512 bits) so loops have a fixed shape; inputs
// that are read past the end are padded to 10 words of zeros.
constexpr int kWords = 8;
constexpr int kPadded = 10;
using Words = std::array<std::uint64_t, kWords>;
using Padded = std::array<std::uint64_t, kPadded>;

// Square offsets r * 20 + c with r, c in 0..4 are numbered r * 5 + c.
constexpr int kShiftCount = 25;
constexpr int shift_of(int slot) { return slot / 5 * kBoardSize + slot % 5; }

struct Tables {
  std::array<VariantBits, kVariantCount> bits{};
  std::array<Words, kVariantCount> valid{};  // anchors at which the variant lies on the board
  std::array<std::array<std::uint8_t, kMaxPieceSquares>, kVariantCount> slots{};
  std::array<std::uint8_t, kVariantCount> square_count{};
  std::array<int, kPieceCount + 1> base{};
  std::array<std::uint32_t, kPieceCount> piece_slots{};  // bit per shift slot used by the piece
  // Per (variant, square k) pair, in variant order then square order: the
  // variant's squares as bits relative to the cell under square k, moved up
  // by 84 (bit squares[j] - squares[k] + 84), over three words.
  std::array<std::array<std::uint64_t, 3>, kVariantSquareCount> around{};
  std::array<int, kVariantCount + 1> pair_base{};
};

Tables build() {
  Tables t;
  const auto& table = variant_table();
  int squares_total = 0;
  for (int id = 0; id <= kPieceCount; ++id) t.base[id] = variant_base(id);
  for (int v = 0; v < kVariantCount; ++v) {
    const VariantInfo& info = table[v];
    t.square_count[v] = info.square_count;
    t.pair_base[v] = squares_total;
    for (int k = 0; k < info.square_count && squares_total + k < kVariantSquareCount; ++k) {
      for (int j = 0; j < info.square_count; ++j) {
        const int bit = info.squares[j] - info.squares[k] + 84;
        t.around[squares_total + k][bit >> 6] |= std::uint64_t{1} << (bit & 63);
      }
    }
    squares_total += info.square_count;
    for (int k = 0; k < info.square_count; ++k) {
      const int sq = info.squares[k];
      const int slot = sq / kBoardSize * 5 + sq % kBoardSize;
      if (sq % kBoardSize >= 5 || sq / kBoardSize >= 5) throw InternalError("variant square outside a 5x5 grid");
      t.slots[v][k] = static_cast<std::uint8_t>(slot);
      t.piece_slots[info.piece_id] |= 1u << slot;
      if (sq < 64) {
        t.bits[v].lo |= std::uint64_t{1} << sq;
      } else {
        t.bits[v].hi |= std::uint64_t{1} << (sq - 64);
      }
    }
    for (int o = 0; o < kCellCount; ++o) {
      if (o + info.mask_length <= kCellCount && o % kBoardSize + info.width <= kBoardSize) {
        t.valid[v][o >> 6] |= std::uint64_t{1} << (o & 63);
      }
    }
  }
  t.pair_base[kVariantCount] = squares_total;
  if (squares_total != kVariantSquareCount) throw InternalError("variant square count differs from the catalogue's");
  return t;
}

const Tables& tables() {
  static const Tables t = build();
  return t;
}

Padded padded(const CellSet& set) {
  Padded p{};
  for (int i = 0; i < CellSet::kWords; ++i) p[i] = set.words()[i];
  return p;
}

// dst[lo..hi] = (src >> k)[lo..hi]; src padded, k <= 84.
inline void shift_right(const Padded& src, int k, Words& dst, int lo, int hi) {
  const int q = k >> 6, r = k & 63;
  if (r == 0) {
    for (int i = lo; i <= hi; ++i) dst[i] = src[i + q];
  } else {
    for (int i = lo; i <= hi; ++i) dst[i] = (src[i + q] >> r) | (src[i + q + 1] << (64 - r));
  }
}

// dst |= src << k over the 8 working words; k <= 84.
inline void or_shift_left(const Words& src, int k, Words& dst) {
  const int q = k >> 6, r = k & 63;
  if (r == 0) {
    for (int i = q; i < kWords; ++i) dst[i] |= src[i - q];
  } else {
    dst[q] |= src[0] << r;
    for (int i = q + 1; i < kWords; ++i) dst[i] |= (src[i - q] << r) | (src[i - q - 1] >> (64 - r));
  }
}

CellSet to_cell_set(const Words& w) {
  CellSet s;
  for (int i = 0; i < CellSet::kWords; ++i) s.words()[i] = w[i];
  s.words()[CellSet::kWords - 1] &= (std::uint64_t{1} << (kCellCount - 64 * (CellSet::kWords - 1))) - 1;
  return s;
}

// Runs f(variant_id, anchors) for every variant of every remaining piece
// with at least one legal anchor; `anchors` holds valid words lo..hi only.
template <class F>
void for_each_legal_variant(const Board& board, unsigned player, F&& f) {
  const std::uint32_t remaining = board.remaining(player);
  const CellSet& frontier = board.corners(player);
  if (remaining == 0 || frontier.empty()) return;
  const Tables& t = tables();

  // Anchors reach at most 84 cells before the first frontier cell.
  int first = 0, last = 0;
  {
    int i = 0;
    while (frontier.words()[i] == 0) ++i;
    first = i * 64 + std::countr_zero(frontier.words()[i]);
    int j = CellSet::kWords - 1;
    while (frontier.words()[j] == 0) --j;
    last = j * 64 + 63 - std::countl_zero(frontier.words()[j]);
  }
  const int lo = first >= 84 ? (first - 84) >> 6 : 0;
  const int hi = last >> 6;

  Padded free_cells{};
  for (int i = 0; i < CellSet::kWords; ++i) free_cells[i] = ~board.blocked(player).words()[i];
  free_cells[CellSet::kWords - 1] &= (std::uint64_t{1} << (kCellCount - 64 * (CellSet::kWords - 1))) - 1;
  const Padded front = padded(frontier);

  std::uint32_t slots_needed = 0;
  for (std::uint32_t m = remaining; m != 0; m &= m - 1) slots_needed |= t.piece_slots[std::countr_zero(m)];
  std::array<Words, kShiftCount> free_at{};
  std::array<Words, kShiftCount> front_at{};
  for (std::uint32_t m = slots_needed; m != 0; m &= m - 1) {
    const int slot = std::countr_zero(m);
    shift_right(free_cells, shift_of(slot), free_at[slot], lo, hi);
    shift_right(front, shift_of(slot), front_at[slot], lo, hi);
  }

  for (std::uint32_t m = remaining; m != 0; m &= m - 1) {
    const int id = std::countr_zero(m);
    for (int v = t.base[id]; v < t.base[id + 1]; ++v) {
      Words fits = t.valid[v];
      Words touches{};
      const int n = t.square_count[v];
      for (int k = 0; k < n; ++k) {
        const int slot = t.slots[v][k];
        for (int i = lo; i <= hi; ++i) {
          fits[i] &= free_at[slot][i];
          touches[i] |= front_at[slot][i];
        }
      }
      std::uint64_t any = 0;
      for (int i = lo; i <= hi; ++i) {
        fits[i] &= touches[i];
        any |= fits[i];
      }
      if (any != 0) f(v, fits, lo, hi);
    }
  }
}

}  // namespace

const VariantBits& variant_bits(unsigned variant_id) { return tables().bits[variant_id]; }

CellSet covered_cells(const PlacementCode* codes, int count) {
  Padded acc{};
  const Tables& t = tables();
  for (int i = 0; i < count; ++i) {
    const unsigned o = code_offset(codes[i]);
    const VariantBits& b = t.bits[code_variant(codes[i])];
    const unsigned q = o >> 6, r = o & 63;
    if (r == 0) {
      acc[q] |= b.lo;
      acc[q + 1] |= b.hi;
    } else {
      acc[q] |= b.lo << r;
      acc[q + 1] |= (b.lo >> (64 - r)) | (b.hi << r);
      acc[q + 2] |= b.hi >> (64 - r);
    }
  }
  CellSet s;
  for (int i = 0; i < CellSet::kWords; ++i) s.words()[i] = acc[i];
  return s;
}

CellSet legal_cell_union(const Board& board, unsigned player) {
  const Tables& t = tables();
  std::array<Words, kShiftCount> by_slot{};
  std::uint32_t used = 0;
  for_each_legal_variant(board, player, [&](int v, const Words& anchors, int lo, int hi) {
    for (int k = 0; k < t.square_count[v]; ++k) {
      const int slot = t.slots[v][k];
      used |= 1u << slot;
      for (int i = lo; i <= hi; ++i) by_slot[slot][i] |= anchors[i];
    }
  });
  Words cells{};
  for (std::uint32_t m = used; m != 0; m &= m - 1) {
    const int slot = std::countr_zero(m);
    or_shift_left(by_slot[slot], shift_of(slot), cells);
  }
  return to_cell_set(cells);
}

void generate_placements(const Board& board, unsigned player, std::vector<PlacementCode>& out) {
  out.clear();
  for_each_legal_variant(board, player, [&](int v, const Words& anchors, int lo, int hi) {
    for (int i = lo; i <= hi; ++i) {
      for (std::uint64_t w = anchors[i]; w != 0; w &= w - 1) {
        out.push_back(encode_placement(static_cast<unsigned>(v), static_cast<unsigned>(i * 64 + std::countr_zero(w))));
      }
    }
  });
}

int placements_covering(const Board& board, unsigned player, unsigned cell, PlacementCode* out) {
  const Tables& t = tables();
  const auto& table = variant_table();
  // Three words of blocked and frontier bits starting 84 cells before `cell`
  // (read from copies with two words of zeros in front).
  std::array<std::uint64_t, 2 + kPadded> blocked{}, front{};
  for (int i = 0; i < CellSet::kWords; ++i) {
    blocked[2 + i] = board.blocked(player).words()[i];
    front[2 + i] = board.corners(player).words()[i];
  }
  const unsigned start = cell + 128 - 84;
  const unsigned q = start >> 6, r = start & 63;
  std::array<std::uint64_t, 3> b{}, f{};
  for (unsigned i = 0; i < 3; ++i) {
    b[i] = r == 0 ? blocked[q + i] : (blocked[q + i] >> r) | (blocked[q + i + 1] << (64 - r));
    f[i] = r == 0 ? front[q + i] : (front[q + i] >> r) | (front[q + i + 1] << (64 - r));
  }
  int n = 0;
  for (std::uint32_t m = board.remaining(player); m != 0; m &= m - 1) {
    const int id = std::countr_zero(m);
    for (int v = t.base[id]; v < t.base[id + 1]; ++v) {
      const VariantInfo& info = table[v];
      for (int k = 0; k < info.square_count; ++k) {
        const unsigned sq = info.squares[k];
        if (sq > cell) break;
        const unsigned o = cell - sq;
        const auto& a = t.around[t.pair_base[v] + k];
        const bool fits = ((t.valid[v][o >> 6] >> (o & 63)) & 1) != 0 &&
                          ((a[0] & b[0]) | (a[1] & b[1]) | (a[2] & b[2])) == 0 &&
                          ((a[0] & f[0]) | (a[1] & f[1]) | (a[2] & f[2])) != 0;
        out[n] = encode_placement(static_cast<unsigned>(v), o);
        n += fits ? 1 : 0;
      }
    }
  }
  return n;
}

}  // namespace tarnex
