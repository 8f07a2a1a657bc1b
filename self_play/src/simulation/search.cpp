#include "self_play/src/simulation/search.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "tarnex/src/internal_error.hpp"

namespace self_play {

void mix_root_noise(Node& root, float dirichlet_alpha, float exploration_fraction, Rng& rng) {
  const std::size_t n = root.children.size();
  if (n < 2) return;
  std::array<float, tarnex::kCellCount> noise;
  sample_dirichlet(rng, dirichlet_alpha, std::span<float>(noise.data(), n));
  const float keep = 1.0f - exploration_fraction;
  for (std::size_t i = 0; i < n; ++i) {
    Node& child = root.children[i].node;
    child.prior = keep * child.prior + exploration_fraction * noise[i];
  }
}

Child& select_child(Node& node, float c_base, float c_init, FirstPlay first_play) {
  const float visits = static_cast<float>(node.visit_count);
  const float c = std::log((visits + c_base + 1.0f) / c_base) + c_init;
  const float sqrt_visits = std::sqrt(visits);
  float unvisited_q = 0.0f;
  if (first_play == FirstPlay::parent) {
    float value_sum = 0.0f;
    std::uint32_t visited = 0;
    for (const Child& child : node.children) {
      value_sum += child.node.value_sum;
      visited += child.node.visit_count;
    }
    // With no child visited yet every child starts alike, and the value does not matter.
    if (visited > 0) unvisited_q = value_sum / static_cast<float>(visited);
  }
  // The first numeric score starts the comparison (it may be -inf); NaN
  // scores never take part.
  Child* best = nullptr;
  float best_score = 0.0f;
  for (Child& child : node.children) {
    const Node& n = child.node;
    const float count = static_cast<float>(n.visit_count);
    const float q = n.visit_count > 0 ? n.value_sum / count : unvisited_q;
    const float score = q + c * n.prior * sqrt_visits / (1.0f + count);
    if (best ? score > best_score : !std::isnan(score)) {
      best_score = score;
      best = &child;
    }
  }
  return best ? *best : node.children.front();
}

namespace {

// Credits every node of the path (path[0] is the root) with the value of the
// player who chose the move into it, the player recorded in its parent.
void back_up(const std::vector<Node*>& path, const Values& values) {
  path.front()->visit_count += 1;
  for (std::size_t i = 1; i < path.size(); ++i) {
    Node& node = *path[i];
    node.visit_count += 1;
    node.value_sum += values[path[i - 1]->player];
  }
}

}  // namespace

std::optional<EvalError> run_search(const tarnex::Game& game, const Config& config, Network& network, Node& root,
                                    const SearchContext& context) {
  Values values;
  if (auto error = evaluate(root, game, network, values, context.rng)) {
    if (error->stops_game()) throw GameStopped(std::move(*error));
    if (context.lines) context.lines->write_line("Error evaluating root node: " + error->debug_text());
    return error;
  }
  if (RootEvaluation* kept = context.root_evaluation) {
    kept->value = values[root.player];
    kept->priors.clear();
    for (const Child& c : root.children) kept->priors.push_back(c.node.prior);
  }
  mix_root_noise(root, config.dirichlet_alpha, config.exploration_fraction, context.rng);

  // Countdown to the next question to the stop check.
  const std::uint32_t interval = context.stop ? context.stop_interval : 0;
  std::uint32_t until_check = interval;

  tarnex::Game scratch = game;
  std::vector<Node*> path;
  path.reserve(64);
  for (std::uint64_t sim = 0; sim < config.sims_per_move; ++sim) {
    scratch = game;
    path.clear();
    path.push_back(&root);
    Node* node = &root;
    while (node->expanded()) {
      Child& child = select_child(*node, config.c_base, config.c_init, config.first_play);
      scratch.apply(child.cell);
      node = &child.node;
      path.push_back(node);
    }
    if (auto error = evaluate(*node, scratch, network, values, context.rng)) {
      if (error->stops_game()) throw GameStopped(std::move(*error));
      throw tarnex::InternalError("Error evaluating leaf node: " + error->debug_text());
    }
    // A root that is still without children took no step: nothing to back up.
    if (path.size() > 1) back_up(path, values);
    if (interval != 0 && --until_check == 0) {
      until_check = interval;
      if (auto stop = context.stop->check()) throw GameStopped(std::move(*stop));
    }
  }
  return std::nullopt;
}

}  // namespace self_play
