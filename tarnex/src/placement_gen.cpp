#include "tarnex/src/placement_gen.hpp"

#include <array>
#include <bit>
#include <vector>

#include "tarnex/src/internal_error.hpp"
#include "tarnex/src/pieces.hpp"

namespace tarnex {
namespace {

// Working sets are 8 words (512 bits), held as one vector of the compiler's
// vector extension so that a whole set is combined with one expression (the
// compiler splits it into the widest operations the target has); inputs that
// are read past the end are padded to 10 words of zeros.
constexpr int kWords = 8;
constexpr int kPadded = 10;
using Words = std::uint64_t __attribute__((vector_size(8 * kWords)));
using Padded = std::array<std::uint64_t, kPadded>;
// Two words (the anchor windows of placements_covering) and the arrays they
// are read from: two words of zeros in front, two behind.
using Pair = std::uint64_t __attribute__((vector_size(16)));
using Padded2 = std::array<std::uint64_t, 2 + kPadded>;

// The 128 bits of `words` from bit `pos` on. Precondition: pos < 64 * kPadded.
inline Pair window(const Padded2& words, unsigned pos) {
  const unsigned q = pos >> 6, r = pos & 63;
  if (r == 0) return Pair{words[q], words[q + 1]};
  return Pair{(words[q] >> r) | (words[q + 1] << (64 - r)), (words[q + 1] >> r) | (words[q + 2] << (64 - r))};
}

// Square offsets r * 20 + c with r, c in 0..4 are numbered r * 5 + c.
constexpr int kShiftCount = 25;
constexpr int shift_of(int slot) { return slot / 5 * kBoardSize + slot % 5; }

// Nodes of the prefix tree below (125 for the catalogue).
constexpr int kMaxFitNodes = 128;

// A node of the prefix tree of the variants' slot lists: the path from the
// root to a node is a list of slots shared by every variant below it.
struct FitNode {
  std::uint8_t slot = 0;
  std::uint8_t depth = 0;   // 1 for a child of the root
  std::int16_t parent = -1;  // index of the parent node, -1 for a child of the root
  std::int16_t end = 0;      // index one past the node's subtree
  std::int8_t variant = -1;  // the variant whose slots are exactly this path, or -1
  std::uint32_t piece = 0;   // bit of that variant's piece id (0 without a variant)
  std::uint32_t pieces = 0;  // bit per piece id with a variant in the subtree
};

struct Tables {
  std::array<VariantBits, kVariantCount> bits{};
  std::array<Words, kVariantCount> valid{};  // anchors at which the variant lies on the board
  std::array<std::array<std::uint8_t, kMaxPieceSquares>, kVariantCount> slots{};
  std::array<std::uint8_t, kVariantCount> square_count{};
  std::array<int, kPieceCount + 1> base{};
  std::array<std::uint32_t, kPieceCount> piece_slots{};  // bit per shift slot used by the piece
  // Per variant, over a window of anchors (see placements_covering): bit
  // 84 - squares[k] for every square k, the anchors that put a square on the
  // window's cell.
  std::array<Pair, kVariantCount> cover{};
  // Per square column c (0..4): the anchors o with o % 20 + c <= 19, that is
  // those from which a square c columns to the right stays in the row.
  std::array<Words, 5> no_wrap{};
  // The same with two words of zeros in front and two behind.
  std::array<Padded2, 5> no_wrap_padded{};
  // The variants' slot lists (ascending) merged into a prefix tree, nodes in
  // depth-first order; see legal_cell_union.
  std::vector<FitNode> fit_tree;
  // Per node of fit_tree: the cover bits of the variants in its subtree.
  std::array<Pair, kMaxFitNodes> subtree_cover{};
};

// Builds the prefix tree of the variants' slot lists (slots ascending, as
// the squares are), children in ascending slot order, nodes in depth-first order.
void build_fit_tree(Tables& t) {
  struct Building {
    std::uint8_t slot = 0;
    int variant = -1;
    std::uint32_t pieces = 0;
    std::vector<int> children;  // indices into `nodes`, ascending slot
  };
  std::vector<Building> nodes(1);  // node 0: the root
  for (int v = 0; v < kVariantCount; ++v) {
    int at = 0;
    const std::uint32_t piece = 1u << variant_table()[v].piece_id;
    nodes[0].pieces |= piece;
    for (int k = 0; k < t.square_count[v]; ++k) {
      const std::uint8_t slot = t.slots[v][k];
      int next = -1;
      for (int c : nodes[at].children) {
        if (nodes[c].slot == slot) next = c;
      }
      if (next < 0) {
        next = static_cast<int>(nodes.size());
        nodes.push_back(Building{slot, -1, 0, {}});
        auto& siblings = nodes[at].children;
        auto pos = siblings.begin();
        while (pos != siblings.end() && nodes[*pos].slot < slot) ++pos;
        siblings.insert(pos, next);
      }
      at = next;
      nodes[at].pieces |= piece;
    }
    nodes[at].variant = v;
  }
  // Flatten below the root, depth first.
  struct Frame {
    int node, depth, parent;
  };
  std::vector<Frame> stack;
  for (auto it = nodes[0].children.rbegin(); it != nodes[0].children.rend(); ++it) stack.push_back({*it, 1, -1});
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const Building& b = nodes[f.node];
    FitNode node;
    node.slot = b.slot;
    node.depth = static_cast<std::uint8_t>(f.depth);
    node.parent = static_cast<std::int16_t>(f.parent);
    node.variant = static_cast<std::int8_t>(b.variant);
    node.piece = b.variant < 0 ? 0 : 1u << variant_table()[b.variant].piece_id;
    node.pieces = b.pieces;
    const int index = static_cast<int>(t.fit_tree.size());
    t.fit_tree.push_back(node);
    for (auto it = b.children.rbegin(); it != b.children.rend(); ++it) stack.push_back({*it, f.depth + 1, index});
  }
  // A subtree ends at the next node that is not deeper.
  const int n = static_cast<int>(t.fit_tree.size());
  if (n > kMaxFitNodes) throw InternalError("the variants' prefix tree is larger than its fixed capacity");
  for (int i = 0; i < n; ++i) {
    int end = i + 1;
    while (end < n && t.fit_tree[end].depth > t.fit_tree[i].depth) ++end;
    t.fit_tree[i].end = static_cast<std::int16_t>(end);
  }
}

Tables build() {
  Tables t;
  const auto& table = variant_table();
  int squares_total = 0;
  for (int id = 0; id <= kPieceCount; ++id) t.base[id] = variant_base(id);
  for (int v = 0; v < kVariantCount; ++v) {
    const VariantInfo& info = table[v];
    t.square_count[v] = info.square_count;
    for (int k = 0; k < info.square_count; ++k) {
      const int bit = 84 - info.squares[k];
      t.cover[v][bit >> 6] |= std::uint64_t{1} << (bit & 63);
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
  if (squares_total != kVariantSquareCount) throw InternalError("variant square count differs from the catalogue's");
  for (int c = 0; c < 5; ++c) {
    for (int o = 0; o < kCellCount; ++o) {
      if (o % kBoardSize + c < kBoardSize) t.no_wrap[c][o >> 6] |= std::uint64_t{1} << (o & 63);
    }
    for (int i = 0; i < kWords; ++i) t.no_wrap_padded[c][2 + i] = t.no_wrap[c][i];
  }
  build_fit_tree(t);
  for (std::size_t i = 0; i < t.fit_tree.size(); ++i) {
    for (int j = static_cast<int>(i); j < t.fit_tree[i].end; ++j) {
      if (t.fit_tree[j].variant >= 0) t.subtree_cover[i] |= t.cover[t.fit_tree[j].variant];
    }
  }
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

// dst = src >> k; src padded, k <= 84.
inline void shift_right(const Padded& src, int k, Words& dst) {
  const int q = k >> 6, r = k & 63;
  if (r == 0) {
    for (int i = 0; i < kWords; ++i) dst[i] = src[i + q];
  } else {
    for (int i = 0; i < kWords; ++i) dst[i] = (src[i + q] >> r) | (src[i + q + 1] << (64 - r));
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

// The board as the fit test of one player sees it: free cells and frontier
// cells, each moved down by the offset of every square slot a remaining
// piece uses, so that bit o of free_at[s] tells whether the cell under slot s
// of a variant anchored at o is free.
struct ShiftedBoard {
  std::array<Words, kShiftCount> free_at;
  std::array<Words, kShiftCount> front_at;
};

// Fills the slots in `slots` (bit per slot). A free bit is also clear at the
// anchors from which the slot would leave the board (past the last row or,
// wrapping, past the right edge).
void shift_board(const Tables& t, const Board& board, unsigned player, std::uint32_t slots, ShiftedBoard& out) {
  Padded free_cells{};
  for (int i = 0; i < CellSet::kWords; ++i) free_cells[i] = ~board.blocked(player).words()[i];
  free_cells[CellSet::kWords - 1] &= (std::uint64_t{1} << (kCellCount - 64 * (CellSet::kWords - 1))) - 1;
  const Padded front = padded(board.corners(player));
  for (std::uint32_t m = slots; m != 0; m &= m - 1) {
    const int slot = std::countr_zero(m);
    shift_right(free_cells, shift_of(slot), out.free_at[slot]);
    out.free_at[slot] &= t.no_wrap[slot % 5];
    shift_right(front, shift_of(slot), out.front_at[slot]);
  }
}

// The legal anchors of variant v: valid, every square free, some square on the frontier.
inline void legal_anchors(const Tables& t, const ShiftedBoard& s, int v, Words& fits) {
  fits = t.valid[v];
  Words touches{};
  const int n = t.square_count[v];
  for (int k = 0; k < n; ++k) {
    fits &= s.free_at[t.slots[v][k]];
    touches |= s.front_at[t.slots[v][k]];
  }
  fits &= touches;
}

inline bool any(const Words& w) {
  std::uint64_t a = 0;
  for (int i = 0; i < kWords; ++i) a |= w[i];
  return a != 0;
}

// The shift slots used by the remaining pieces of a mask.
std::uint32_t slots_of(const Tables& t, std::uint32_t remaining) {
  std::uint32_t slots = 0;
  for (std::uint32_t m = remaining; m != 0; m &= m - 1) slots |= t.piece_slots[std::countr_zero(m)];
  return slots;
}

// Runs f(variant_id, anchors) for every variant of every remaining piece
// with at least one legal anchor, in variant order.
template <class F>
void for_each_legal_variant(const Board& board, unsigned player, F&& f) {
  const std::uint32_t remaining = board.remaining(player);
  if (remaining == 0 || board.corners(player).empty()) return;
  const Tables& t = tables();
  ShiftedBoard shifted;
  shift_board(t, board, player, slots_of(t, remaining), shifted);
  for (std::uint32_t m = remaining; m != 0; m &= m - 1) {
    const int id = std::countr_zero(m);
    for (int v = t.base[id]; v < t.base[id + 1]; ++v) {
      Words fits;
      legal_anchors(t, shifted, v, fits);
      if (any(fits)) f(v, fits);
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
  const std::uint32_t remaining = board.remaining(player);
  if (remaining == 0 || board.corners(player).empty()) return {};
  const Tables& t = tables();
  ShiftedBoard shifted;
  const std::uint32_t slots = slots_of(t, remaining);
  shift_board(t, board, player, slots, shifted);

  // Down the prefix tree: at depth d, fit[d] holds the anchors at which every
  // square of the node's path is free and on the board, touch[d] those at
  // which one of them is on the frontier. A node's own variant is legal at
  // fit & touch. Subtrees without a remaining piece, or where no anchor fits
  // any more, are skipped. Only anchors with some slot on the frontier can
  // be legal, so the others are left out from the start.
  const auto& tree = t.fit_tree;
  const int n = static_cast<int>(tree.size());
  std::array<Words, kMaxPieceSquares + 1> fit, touch;
  fit[0] = Words{};
  for (std::uint32_t m = slots; m != 0; m &= m - 1) fit[0] |= shifted.front_at[std::countr_zero(m)];
  touch[0] = Words{};
  std::array<Words, kMaxFitNodes> legal;  // per visited node: legal anchors of its own variant, then of its subtree
  std::array<std::int16_t, kMaxFitNodes> visited;
  int visited_count = 0;
  for (int i = 0; i < n;) {
    const FitNode& node = tree[i];
    if ((node.pieces & remaining) == 0) {
      i = node.end;
      continue;
    }
    const int d = node.depth;
    fit[d] = fit[d - 1] & shifted.free_at[node.slot];
    if (!any(fit[d])) {
      i = node.end;
      continue;
    }
    touch[d] = touch[d - 1] | shifted.front_at[node.slot];
    if ((node.piece & remaining) != 0) {
      legal[i] = fit[d] & touch[d];
    } else {
      legal[i] = Words{};
    }
    visited[visited_count++] = static_cast<std::int16_t>(i);
    ++i;
  }
  // Up the tree (children before parents): every node passes the legal
  // anchors of its subtree to its parent, and the anchors of the variants
  // through a node are the anchors at which its slot's square covers a legal cell.
  std::array<Words, kShiftCount> by_slot{};
  std::uint32_t used = 0;
  for (int j = visited_count - 1; j >= 0; --j) {
    const FitNode& node = tree[visited[j]];
    const Words& anchors = legal[visited[j]];
    if (!any(anchors)) continue;
    used |= 1u << node.slot;
    by_slot[node.slot] |= anchors;
    if (node.parent >= 0) legal[node.parent] |= anchors;
  }
  Words cells{};
  for (std::uint32_t m = used; m != 0; m &= m - 1) {
    const int slot = std::countr_zero(m);
    or_shift_left(by_slot[slot], shift_of(slot), cells);
  }
  return to_cell_set(cells);
}

bool has_legal_placement(const Board& board, unsigned player) {
  const std::uint32_t remaining = board.remaining(player);
  if (remaining == 0 || board.corners(player).empty()) return false;
  const Tables& t = tables();
  // Smallest pieces first (they fit most often); each slot is shifted in
  // when a variant first needs it.
  ShiftedBoard shifted;
  std::uint32_t ready = 0;
  for (std::uint32_t m = remaining; m != 0; m &= m - 1) {
    const int id = std::countr_zero(m);
    if (const std::uint32_t missing = t.piece_slots[id] & ~ready; missing != 0) {
      shift_board(t, board, player, missing, shifted);
      ready |= missing;
    }
    for (int v = t.base[id]; v < t.base[id + 1]; ++v) {
      Words fits;
      legal_anchors(t, shifted, v, fits);
      if (any(fits)) return true;
    }
  }
  return false;
}

void generate_placements(const Board& board, unsigned player, std::vector<PlacementCode>& out) {
  out.clear();
  for_each_legal_variant(board, player, [&](int v, const Words& anchors) {
    for (int i = 0; i < kWords; ++i) {
      for (std::uint64_t w = anchors[i]; w != 0; w &= w - 1) {
        out.push_back(encode_placement(static_cast<unsigned>(v), static_cast<unsigned>(i * 64 + std::countr_zero(w))));
      }
    }
  });
}

int placements_covering(const Board& board, unsigned player, unsigned cell, PlacementCode* out) {
  const Tables& t = tables();
  const std::uint32_t remaining = board.remaining(player);
  // Every anchor that can put a square on `cell` lies in the window of the
  // 128 anchors from cell - 84 on: bit j of a window stands for anchor
  // cell - 84 + j. Free and frontier bits are read from copies with two words
  // of zeros in front.
  Padded2 free_cells{}, front{};
  for (int i = 0; i < CellSet::kWords; ++i) {
    free_cells[2 + i] = ~board.blocked(player).words()[i];
    front[2 + i] = board.corners(player).words()[i];
  }
  free_cells[2 + CellSet::kWords - 1] &= (std::uint64_t{1} << (kCellCount - 64 * (CellSet::kWords - 1))) - 1;
  const unsigned start = cell + 128 - 84;
  std::array<Pair, 5> on_board;
  for (int c = 0; c < 5; ++c) on_board[c] = window(t.no_wrap_padded[c], start);
  std::array<Pair, kShiftCount> free_at, front_at;
  Pair near_front{};  // anchors with some slot on the frontier: no other one is legal
  for (std::uint32_t m = slots_of(t, remaining); m != 0; m &= m - 1) {
    const int slot = std::countr_zero(m);
    free_at[slot] = window(free_cells, start + shift_of(slot)) & on_board[slot % 5];
    front_at[slot] = window(front, start + shift_of(slot));
    near_front |= front_at[slot];
  }
  // Down the prefix tree as in legal_cell_union, over the window and only at
  // the anchors that put a square of some variant below the node on `cell`;
  // a node's own variant keeps those of its own squares.
  const auto& tree = t.fit_tree;
  const int nodes = static_cast<int>(tree.size());
  std::array<Pair, kMaxPieceSquares + 1> fit, touch;
  fit[0] = near_front;
  touch[0] = Pair{};
  std::array<Pair, kVariantCount> anchors;
  std::array<std::uint64_t, 2> found{};  // bit per variant with anchors
  for (int i = 0; i < nodes;) {
    const FitNode& node = tree[i];
    if ((node.pieces & remaining) == 0) {
      i = node.end;
      continue;
    }
    const int d = node.depth;
    fit[d] = fit[d - 1] & free_at[node.slot] & t.subtree_cover[i];
    if ((fit[d][0] | fit[d][1]) == 0) {
      i = node.end;
      continue;
    }
    touch[d] = touch[d - 1] | front_at[node.slot];
    if ((node.piece & remaining) != 0) {
      const Pair a = fit[d] & touch[d] & t.cover[node.variant];
      if ((a[0] | a[1]) != 0) {
        anchors[node.variant] = a;
        found[node.variant >> 6] |= std::uint64_t{1} << (node.variant & 63);
      }
    }
    ++i;
  }
  // In variant order, each variant's anchors from the highest window bit
  // down (its squares in ascending order).
  int n = 0;
  for (int word = 0; word < 2; ++word) {
    for (std::uint64_t vs = found[word]; vs != 0; vs &= vs - 1) {
      const int v = 64 * word + std::countr_zero(vs);
      for (int half = 1; half >= 0; --half) {
        for (std::uint64_t w = anchors[v][half]; w != 0;) {
          const int j = 63 - std::countl_zero(w);
          w &= ~(std::uint64_t{1} << j);
          out[n++] = encode_placement(static_cast<unsigned>(v), cell - 84 + static_cast<unsigned>(64 * half + j));
        }
      }
    }
  }
  return n;
}

}  // namespace tarnex
