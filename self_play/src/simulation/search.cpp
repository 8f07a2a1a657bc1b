/*
 * Grows a search tree over one position by repeated simulations: walk down from the root, evaluate
 * the node reached, credit the result along the path. run_search evaluates the root first, because
 * the later steps read its children, priors and player. Below the root select_child steers each
 * walk; at the root it does so too, on priors that may carry Dirichlet noise, unless a Gumbel root
 * picks the child through gumbel_schedule and completed_q_sigma. The simulations of a search share
 * one scratch game, path and value buffer, so they must run one after another.
 */
#include "self_play/src/simulation/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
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

// Adds to each child's mean value an exploration term weighted by its prior and divided by one
// plus its visits. The node must have children, since front() is the fallback when every score is
// NaN. While the node itself has no visits, sqrt_visits is 0 and cancels the priors.
Child& select_child(Node& node, float c_base, float c_init, FirstPlay first_play) {
  const float visits = static_cast<float>(node.visit_count);
  const float c = std::log((visits + c_base + 1.0f) / c_base) + c_init;
  const float sqrt_visits = std::sqrt(visits);
  float unvisited_q = 0.0f;
  // An unvisited child borrows the visit-weighted mean of its siblings: sums of 1.5 over 3 visits
  // and -0.5 over 1 visit give 1.0 / 4 = 0.25.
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
  // No player chose a move into the root, so it gains a visit but no value.
  path.front()->visit_count += 1;
  for (std::size_t i = 1; i < path.size(); ++i) {
    Node& node = *path[i];
    node.visit_count += 1;
    node.value_sum += values[path[i - 1]->player];
  }
}

}  // namespace

// Entry s is the visit count that the child entered by simulation s must already have. For k = 4
// and sims = 8 there are 2 phases: four children once (0 0 0 0), then two children twice (1 1 2
// 2).
std::vector<std::uint32_t> gumbel_schedule(std::uint32_t k, std::uint64_t sims) {
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sims, 1u << 20)));
  if (k <= 1) {
    for (std::uint64_t s = 0; s < sims; ++s) out.push_back(static_cast<std::uint32_t>(s));
    return out;
  }
  std::uint64_t phases = 0;  // ceil(log2 k)
  while ((std::uint64_t{1} << phases) < k) ++phases;
  std::vector<std::uint32_t> visits(k, 0);
  std::uint32_t considered = k;
  while (out.size() < sims) {
    // At least one round per phase: with 0 the list would stop growing and the outer loop would
    // never end.
    const std::uint64_t extra = std::max<std::uint64_t>(1, sims / (phases * considered));
    for (std::uint64_t e = 0; e < extra && out.size() < sims; ++e)
      for (std::uint32_t i = 0; i < considered && out.size() < sims; ++i) out.push_back(visits[i]++);
    considered = std::max<std::uint32_t>(2, considered / 2);
  }
  return out;
}

void completed_q_sigma(const Node& node, float value, std::vector<double>& sigma) {
  const std::size_t n = node.children.size();
  constexpr double tiny = std::numeric_limits<double>::min();
  double visited_prior = 0.0, weighted_q = 0.0, visited = 0.0;
  std::uint32_t most = 0;
  for (const Child& c : node.children) {
    const Node& child = c.node;
    most = std::max(most, child.visit_count);
    if (child.visit_count == 0) continue;
    const double prior = std::max(static_cast<double>(child.prior), tiny);
    visited_prior += prior;
    weighted_q += prior * static_cast<double>(child.value_sum / static_cast<float>(child.visit_count));
    visited += static_cast<double>(child.visit_count);
  }
  const double root = std::isnan(value) ? 0.0 : static_cast<double>(value);
  const double mixed = visited > 0.0 ? (root + visited * (weighted_q / visited_prior)) / (visited + 1.0) : root;
  sigma.resize(n);
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (std::size_t i = 0; i < n; ++i) {
    const Node& child = node.children[i].node;
    const double q = child.visit_count > 0
                         ? static_cast<double>(child.value_sum / static_cast<float>(child.visit_count))
                         : mixed;
    sigma[i] = q;
    // A child of prior 0 that was never visited does not stretch the range (as in training).
    if (child.prior > 0.0f || child.visit_count > 0) {
      low = std::min(low, q);
      high = std::max(high, q);
    }
  }
  const double scale = (kGumbelVisitOffset + static_cast<double>(most)) * kGumbelValueScale;
  // The floor avoids 0 / 0 when all values are equal; each sigma is then 0.
  const double range = std::max(high - low, 1e-8);
  for (double& q : sigma) q = scale * ((q - low) / range);
}

namespace {

// A standard Gumbel variate.
double gumbel_noise(Rng& rng) {
  double u = rng.uniform_double();
  // A draw of 0 would give minus infinity; 2^-60, below the smallest non-zero draw of 2^-53, gives
  // about -3.73.
  if (u <= 0.0) u = 0x1p-60;
  return -std::log(-std::log(u));
}

}  // namespace

// A failed root evaluation is returned to the caller, while a failed leaf evaluation throws
// InternalError; an error that stops the game throws GameStopped in both places.
std::optional<EvalError> run_search(const tarnex::Game& game, const Config& config, Network& network, Node& root,
                                    const SearchContext& context) {
  Values values;
  if (auto error = evaluate(root, game, network, values, context.rng)) {
    if (error->stops_game()) throw GameStopped(std::move(*error));
    if (context.lines) context.lines->write_line("Error evaluating root node: " + error->debug_text());
    return error;
  }
  // Copied now because every simulation overwrites values.
  const float root_value = values[root.player];
  if (RootEvaluation* kept = context.root_evaluation) {
    // Must come before mix_root_noise, so that the kept priors are free of noise.
    kept->value = root_value;
    kept->priors.clear();
    for (const Child& c : root.children) kept->priors.push_back(c.node.prior);
  }
  const bool gumbel = config.root == RootRule::gumbel && root.expanded();
  if (!gumbel && context.root_noise)
    mix_root_noise(root, config.dirichlet_alpha, config.exploration_fraction, context.rng);

  // Countdown to the next question to the stop check.
  const std::uint32_t interval = context.stop ? context.stop_interval : 0;
  std::uint32_t until_check = interval;

  tarnex::Game scratch = game;
  // The pointers stay valid during a walk: only the last node gains children, so the vectors
  // holding the earlier nodes do not reallocate.
  std::vector<Node*> path;
  path.reserve(64);
  // One simulation; `first`: the root's child it enters (null: chosen by select_child).
  auto simulate = [&](Child* first) {
    scratch = game;
    path.clear();
    path.push_back(&root);
    Node* node = &root;
    while (node->expanded()) {
      // The forced child applies to the root's step only; clearing first hands the deeper levels
      // to select_child.
      Child& child = first ? *first : select_child(*node, config.c_base, config.c_init, config.first_play);
      first = nullptr;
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
  };

  const std::uint64_t sims = context.sims.value_or(config.sims_per_move);
  if (!gumbel) {
    for (std::uint64_t sim = 0; sim < sims; ++sim) simulate(nullptr);
    return std::nullopt;
  }

  // Gumbel root: g + logit per child, the top k of them sampled (ties: the
  // first in iteration order).
  const std::size_t n = root.children.size();
  // Fixed for the whole search, so each comparison uses the same noise draw; only sigma changes
  // between simulations. The prior is floored because log(0) would be minus infinity.
  std::vector<double> base(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double logit = std::log(std::max(static_cast<double>(root.children[i].node.prior),
                                           std::numeric_limits<double>::min()));
    base[i] = (context.root_noise ? gumbel_noise(context.rng) : 0.0) + logit;
  }
  std::vector<std::size_t> sampled(n);
  for (std::size_t i = 0; i < n; ++i) sampled[i] = i;
  const std::size_t k = std::min<std::size_t>(n, std::max<std::uint32_t>(config.gumbel_k, 1));
  std::stable_sort(sampled.begin(), sampled.end(), [&](std::size_t a, std::size_t b) { return base[a] > base[b]; });
  sampled.resize(k);
  std::sort(sampled.begin(), sampled.end());  // back to iteration order, for the ties below

  // The sampled child of `visits` visits (any: the most of them) with the greatest g + logit + sigma.
  std::vector<double> sigma;
  // Recomputes sigma on each call, as the last simulation changed the statistics. Returns n when
  // no sampled child has the wanted count.
  auto best_of = [&](std::optional<std::uint32_t> visits) -> std::size_t {
    completed_q_sigma(root, root_value, sigma);
    std::uint32_t wanted = 0;
    if (visits) {
      wanted = *visits;
    } else {
      for (std::size_t i : sampled) wanted = std::max(wanted, root.children[i].node.visit_count);
    }
    std::size_t best = n;
    double best_score = 0.0;
    for (std::size_t i : sampled) {
      if (root.children[i].node.visit_count != wanted) continue;
      const double score = base[i] + sigma[i];
      if (best == n || score > best_score) {
        best = i;
        best_score = score;
      }
    }
    return best;
  };

  // The halving happens through visit counts alone. With the schedule 0 0 0 0 1 1 2 2 and a fresh
  // root, the two best children after four simulations move on to 2 and then 3 visits, while the
  // other two stay at 1 and no longer match.
  const std::vector<std::uint32_t> schedule = gumbel_schedule(static_cast<std::uint32_t>(k), sims);
  for (std::uint64_t sim = 0; sim < sims; ++sim) {
    std::size_t i = best_of(schedule[sim]);
    if (i == n) {  // not reached by the schedule; the least visited sampled child
      i = sampled.front();
      for (std::size_t j : sampled)
        if (root.children[j].node.visit_count < root.children[i].node.visit_count) i = j;
    }
    simulate(&root.children[i]);
  }
  // Only the most visited sampled children compete, so a child dropped early cannot win on a high
  // score. A search without a Gumbel root returns earlier and leaves chosen unwritten.
  if (context.chosen) *context.chosen = root.children[best_of(std::nullopt)].cell;
  return std::nullopt;
}

}  // namespace self_play
