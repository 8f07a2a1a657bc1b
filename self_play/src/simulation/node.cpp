#include "self_play/src/simulation/node.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace self_play {

Node* Node::find(std::uint32_t cell) {
  for (Child& c : children) {
    if (c.cell == cell) return &c.node;
  }
  return nullptr;
}

namespace {

// Distinct cells: the most children a node can have.
constexpr std::size_t kMaxChildren = 400;

// Inside-out shuffle step: the new child takes a uniformly random slot and
// the slot's former occupant moves to the end. After n insertions every one
// of the n! orders is equally likely.
Node& append_shuffled(std::vector<Child>& children, Child child, Rng& rng) {
  const auto n = static_cast<std::uint32_t>(children.size());
  children.push_back(std::move(child));
  const std::uint32_t slot = rng.below(n + 1);
  if (slot != n) std::swap(children[slot], children[n]);
  return children[slot].node;
}

}  // namespace

Node& Node::insert(std::uint32_t cell, float prior_in, Rng& rng) {
  if (Node* existing = find(cell)) {
    *existing = Node(prior_in);
    return *existing;
  }
  return append_shuffled(children, Child{Node(prior_in), static_cast<std::uint16_t>(cell)}, rng);
}

void insert_children(Node& node, std::span<const CellPrior> pairs, Rng& rng) {
  if (!node.children.empty()) {
    for (const CellPrior& p : pairs) node.insert(p.cell, p.prior, rng);
    return;
  }
  // An unexpanded node: the cells are distinct (callers pass each cell once),
  // so no lookup is needed. The same inside-out shuffle as append_shuffled,
  // run on the small pairs, then the children are built once in their final order.
  std::array<CellPrior, kMaxChildren> order;
  const std::size_t n = std::min(pairs.size(), order.size());
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = pairs[i];
    const std::uint32_t slot = rng.below(static_cast<std::uint32_t>(i) + 1);
    if (slot != i) std::swap(order[slot], order[i]);
  }
  node.children.reserve(pairs.size());
  for (std::size_t i = 0; i < n; ++i) node.children.push_back(Child{Node(order[i].prior), order[i].cell});
  for (std::size_t i = n; i < pairs.size(); ++i) {
    append_shuffled(node.children, Child{Node(pairs[i].prior), pairs[i].cell}, rng);
  }
}

}  // namespace self_play
