#include "node.hpp"

#include <utility>

namespace self_play {

Node* Node::find(std::uint32_t cell) {
  for (Child& c : children) {
    if (c.cell == cell) return &c.node;
  }
  return nullptr;
}

namespace {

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
  // so no lookup is needed.
  node.children.reserve(pairs.size());
  for (const CellPrior& p : pairs) append_shuffled(node.children, Child{Node(p.prior), p.cell}, rng);
}

}  // namespace self_play
