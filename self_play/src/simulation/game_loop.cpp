/*
 * Plays one self-play game from the opening position to its end and returns the training record,
 * or the run error when a search fails. Each turn goes either to the seat's chooser or to a fresh
 * search tree, whose child visit counts become the move's policy and, under the PUCT root, also
 * decide the move. A single random generator serves choosers, the full-or-fast draw, the search
 * and move sampling, so the order of those draws decides how a seeded game runs.
 */
#include "self_play/src/simulation/game_loop.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include <optional>

#include "tarnex/src/internal_error.hpp"
#include "self_play/src/simulation/progress_bar.hpp"

namespace self_play {

namespace {

// Sums the children only; the root's own visit_count is kept apart and may differ.
std::uint32_t total_visits(const Node& root) {
  std::uint32_t total = 0;
  for (const Child& c : root.children) total += c.node.visit_count;
  return total;
}

}  // namespace

// Entries keep the children's order. At least one child must have been visited, since a total of 0
// would divide 0 by 0. Visits 1 and 3 give 0.25 and 0.75.
std::vector<PolicyEntry> visit_fractions(const Node& root) {
  const float total = static_cast<float>(total_visits(root));
  std::vector<PolicyEntry> entry;
  entry.reserve(root.children.size());
  for (const Child& c : root.children) {
    entry.push_back(PolicyEntry{c.cell, static_cast<float>(c.node.visit_count) / total});
  }
  return entry;
}

// Priors are matched to children by position, so the evaluation must come from the search that
// built this root; equal sizes are the only part of that checked here. An unvisited child gets
// NaN, which keeps "no estimate" distinct from a mean value of 0.
RootSearch root_search(const Node& root, const RootEvaluation& evaluation) {
  if (evaluation.priors.size() != root.children.size())
    throw tarnex::InternalError("the root's evaluation does not match its children");
  RootSearch out{evaluation.value, root.visit_count, {}};
  out.children.reserve(root.children.size());
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const Node& n = root.children[i].node;
    const float q = n.visit_count > 0 ? n.value_sum / static_cast<float>(n.visit_count)
                                      : std::numeric_limits<float>::quiet_NaN();
    out.children.push_back(ChildSearch{root.children[i].cell, evaluation.priors[i], n.visit_count, q});
  }
  return out;
}

bool full_search(const Config& config, Rng& rng) {
  // The negated test also makes a NaN share a full search. With a share of 0.25, a draw of 0.1
  // gives a full search and 0.3 a fast one.
  return !(config.full_search_share < 1.0f) || rng.uniform_float() < config.full_search_share;
}

SearchContext move_context(const SearchContext& base, const Config& config, std::uint64_t moves_recorded, bool full) {
  SearchContext context = base;
  if (!full) context.sims = config.fast_sims;
  // A full PUCT search has noise on every move, a Gumbel root only while moves are still being
  // sampled.
  context.root_noise = full && (config.root != RootRule::gumbel || moves_recorded < config.sample_moves);
  return context;
}

std::uint32_t choose_move(const Node& root, std::uint64_t moves_recorded, std::uint64_t sample_moves, Rng& rng) {
  if (root.children.empty()) throw tarnex::InternalError("the search root has no children to choose from");
  if (moves_recorded < sample_moves) {
    const float total = static_cast<float>(total_visits(root));
    const float r = rng.uniform_float();
    float cumulative = 0.0f;
    for (const Child& c : root.children) {
      // Visits 1 and 3 give cumulative bounds 0.25 and 1.0, so a draw of 0.25 already falls to the
      // second child.
      cumulative += static_cast<float>(c.node.visit_count) / total;
      if (cumulative > r) return c.cell;
    }
    // Reached when rounding leaves the cumulative sum at or below the draw.
    return root.children.back().cell;
  }
  const Child* best = &root.children.front();
  for (const Child& c : root.children) {
    // On equal counts the later child wins: visits 5, 7, 7 pick the third.
    if (c.node.visit_count >= best->node.visit_count) best = &c;
  }
  return best->cell;
}

std::string format_float(float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Whole numbers gain a fraction ("1" becomes "1.0"), while text with a point, an exponent, "inf"
  // or "nan" stays as it is.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::string summary_line(const std::array<float, tarnex::kPlayerCount>& payoff,
                         const std::array<std::int32_t, tarnex::kPlayerCount>& score) {
  std::string line = "Game finished with payoff: [";
  for (std::size_t i = 0; i < payoff.size(); ++i) {
    if (i) line += ", ";
    line += format_float(payoff[i]);
  }
  line += "] and score: [";
  for (std::size_t i = 0; i < score.size(); ++i) {
    if (i) line += ", ";
    line += std::to_string(score[i]);
  }
  line += "]";
  return line;
}

GameResult play_game(const Config& config, const SeatNetworks& seats, const GameOptions& options) {
  Rng& rng = options.rng ? *options.rng : thread_rng();
  RootEvaluation evaluation;
  const SearchContext context{.rng = rng,
                              .lines = options.lines,
                              .stop = options.stop,
                              .stop_interval = options.stop_interval,
                              .root_evaluation = options.record_searches ? &evaluation : nullptr};
  tarnex::Game game;
  std::vector<std::vector<PolicyEntry>> policies;
  std::vector<RootSearch> searches;
  std::optional<ProgressBar> bar;
  if (options.progress_bar) bar.emplace(tarnex::kCellCount);
  while (!game.over()) {
    std::uint32_t cell = 0;
    {
      const auto player = game.current_player();
      if (!player) throw tarnex::InternalError("No current player");
      if (const auto& chooser = options.choosers[static_cast<std::size_t>(*player)]) {
        cell = chooser(game, rng);
        if (game.apply(cell) != tarnex::ApplyStatus::Ok)
          throw tarnex::InternalError("a player without a search picked the illegal cell " + std::to_string(cell));
        // The whole weight goes on the chosen cell, so policies keeps one entry per move and its
        // size stays the move number.
        policies.push_back(std::vector<PolicyEntry>{PolicyEntry{static_cast<std::int32_t>(cell), 1.0f}});
        if (options.record_searches) searches.push_back(RootSearch{std::numeric_limits<float>::quiet_NaN(), 0, {}});
        if (bar) bar->advance(1);
        if (options.on_move) options.on_move(game.history().back(), policies.size());
        continue;
      }
      Network& network = *seats[static_cast<std::size_t>(*player)];
      Node root;
      const bool full = full_search(config, rng);
      std::uint32_t chosen = 0;
      // This move's policy is not stored yet, hence the + 1: the count then equals the one
      // choose_move gets below. With sample_moves 3, moves 1 and 2 are sampled and move 3 is not.
      SearchContext move = move_context(context, config, policies.size() + 1, full);
      move.chosen = &chosen;
      if (auto error = run_search(game, config, network, root, move)) {
        if (options.lines) options.lines->write_line("Error running MCTS: " + error->debug_text());
        return std::string(kRunError);
      }
      policies.push_back(visit_fractions(root));
      if (options.record_searches) {
        // Copied out now because every move's search shares the one evaluation object.
        searches.push_back(root_search(root, evaluation));
        searches.back().full = full;
      }
      cell = config.root == RootRule::gumbel ? chosen : choose_move(root, policies.size(), config.sample_moves, rng);
    }
    game.apply(cell);
    if (bar) bar->advance(1);
    if (options.on_move) options.on_move(game.history().back(), policies.size());
  }
  const auto payoff = game.get_payoff();
  const auto score = game.get_score();
  const auto history = game.history();
  TrainingRecord record{std::vector<tarnex::Move>(history.begin(), history.end()), std::move(policies), payoff,
                        std::move(searches)};
  if (bar) bar->finish();
  if (options.lines) options.lines->write_line(summary_line(payoff, score));
  return record;
}

GameResult play_game(const Config& config, Network& network, const GameOptions& options) {
  return play_game(config, SeatNetworks{&network, &network, &network, &network}, options);
}

}  // namespace self_play
