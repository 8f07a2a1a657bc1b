#include "node.hpp"

#include <utility>

#include "rng.hpp"

namespace self_play {

Node* Node::find(std::uint32_t cell) {
  for (Child& c : children) {
    if (c.cell == cell) return &c.node;
  }
  return nullptr;
}

Node& Node::insert(std::uint32_t cell, float prior_in) {
  if (Node* existing = find(cell)) {
    *existing = Node(prior_in);
    return *existing;
  }
  // Inside-out shuffle step: the new child takes a uniformly random slot and
  // the slot's former occupant moves to the end. After n insertions every one
  // of the n! orders is equally likely.
  const auto n = static_cast<std::uint32_t>(children.size());
  children.push_back(Child{Node(prior_in), static_cast<std::uint16_t>(cell)});
  const std::uint32_t slot = thread_rng().below(n + 1);
  if (slot != n) std::swap(children[slot], children[n]);
  return children[slot].node;
}

void insert_children(Node& node, std::span<const CellPrior> pairs) {
  if (!node.children.empty()) {
    for (const CellPrior& p : pairs) node.insert(p.cell, p.prior);
    return;
  }
  // An unexpanded node: the cells are distinct (callers pass each cell once),
  // so no lookup is needed; fill and shuffle the same way insert() does.
  Rng& rng = thread_rng();
  auto& children = node.children;
  children.reserve(pairs.size());
  for (const CellPrior& p : pairs) {
    const auto n = static_cast<std::uint32_t>(children.size());
    children.push_back(Child{Node(p.prior), p.cell});
    const std::uint32_t slot = rng.below(n + 1);
    if (slot != n) std::swap(children[slot], children[n]);
  }
}

}  // namespace self_play
