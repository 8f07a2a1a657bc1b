#pragma once
// A search-tree node: an owning tree of cell choices with visit statistics.
//
// The children live in one flat array whose order is a uniformly random
// permutation of the inserted cells, drawn from the search's generator as
// the children are inserted. Walks over an unchanged node repeat the same
// order; different nodes (and runs) have independent orders, as a randomly
// seeded hash map would. Tie-breaks of the search follow this order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "self_play/src/simulation/rng.hpp"

namespace self_play {

struct Child;

struct Node {
  // Children in iteration order (see above).
  std::vector<Child> children;
  // Sum of the values backed up through the node.
  float value_sum = 0.0f;
  // Number of backups through the node.
  std::uint32_t visit_count = 0;
  // Prior probability of the move into this node (0 for a root).
  float prior = 0.0f;
  // The player to move in the node's position, written on expansion; 0 before.
  std::uint8_t player = 0;

  Node() = default;
  explicit Node(float prior_in) : prior(prior_in) {}

  bool expanded() const { return !children.empty(); }
  // The child under `cell`, or nullptr.
  Node* find(std::uint32_t cell);
  // Inserts a fresh child (no children, player 0, no visits) with the given
  // prior under `cell` at a uniformly random position of the order; a child
  // already under `cell` is replaced (with its subtree) in place.
  // Precondition: cell < 400.
  Node& insert(std::uint32_t cell, float prior, Rng& rng);
};

struct Child {
  Node node;
  std::uint16_t cell = 0;
};

// A (cell, prior) pair for bulk expansion.
struct CellPrior {
  std::uint16_t cell;
  float prior;
};

// Inserts one child per pair, as insert() would one by one (pairs with the
// same cell as an existing child replace it). Precondition: cells < 400,
// each at most once in `pairs`.
void insert_children(Node& node, std::span<const CellPrior> pairs, Rng& rng);

}  // namespace self_play
