// The search and the game loop driven by fake networks: a fixed-reply net
// and a rule-based net whose values are known by player. Selection, backup
// credit, root noise, the move choice, stops and whole games.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarnex/src/game.hpp"
#include "tarnex/src/internal_error.hpp"
#include "self_play/src/simulation/evaluation.hpp"
#include "self_play/src/simulation/game_loop.hpp"
#include "self_play/src/simulation/search.hpp"

using namespace self_play;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL %s\n", what.c_str());
    ++failures;
  }
}

Config config_of(std::uint64_t sims, float c_base = 19652.0f, float c_init = 1.25f, float fraction = 0.0f,
                 std::uint64_t sample_moves = 0) {
  Config c;
  c.sims_per_move = sims;
  c.sample_moves = sample_moves;
  c.c_base = c_base;
  c.c_init = c_init;
  c.dirichlet_alpha = 0.3f;
  c.exploration_fraction = fraction;
  return c;
}

// Answers every request with the same logits and values; counts requests
// and keeps the players they were made for.
class FixedNet final : public Network {
 public:
  FixedNet(float logit, std::array<float, 4> values) : values_(values) { logits_.fill(logit); }

  std::optional<EvalError> infer(const Planes& planes, std::uint8_t player, NetworkReply& reply) override {
    ++calls;
    players.push_back(player);
    bool any_legal = false;
    for (float v : planes[4]) any_legal = any_legal || v == 1.0f;
    check(any_legal && player < 4, "a request is for a position with a player to move");
    if (fail_at && calls == *fail_at) return EvalError("the fixed net is gone", fail_kind);
    reply.logits = logits_;
    reply.logit_count = logit_count;
    reply.values = values_;
    reply.value_count = 4;
    return std::nullopt;
  }

  int calls = 0;
  std::vector<std::uint8_t> players;
  std::size_t logit_count = kMaxLogits;
  std::optional<int> fail_at;
  EvalError::Kind fail_kind = EvalError::Kind::failure;

 private:
  std::array<float, kMaxLogits> logits_;
  std::array<float, 4> values_;
};

// Values known by absolute player: A[a] for player a, sent in the reply's
// order (element k for player (k - p) mod 4), so that after the rotation the
// search must see exactly A. Logits favour low cells.
class RuleNet final : public Network {
 public:
  explicit RuleNet(std::array<float, 4> absolute) : absolute_(absolute) {}

  std::optional<EvalError> infer(const Planes&, std::uint8_t player, NetworkReply& reply) override {
    ++calls;
    for (std::size_t i = 0; i < kMaxLogits; ++i) reply.logits[i] = -0.01f * static_cast<float>(i);
    reply.logit_count = kMaxLogits;
    for (unsigned k = 0; k < 4; ++k) reply.values[k] = absolute_[(k + 4 - player) % 4];
    reply.value_count = 4;
    return std::nullopt;
  }

  int calls = 0;

 private:
  std::array<float, 4> absolute_;
};

class Lines final : public LineSink {
 public:
  void write_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// A node with children of the given priors, visits and value sums, in this
// order (inserted one by one so the order is the given one).
Node node_with(std::uint32_t visits, const std::vector<std::array<float, 3>>& children) {
  Node node;
  node.visit_count = visits;
  for (std::size_t i = 0; i < children.size(); ++i) {
    Child child;
    child.cell = static_cast<std::uint16_t>(i);
    child.node.prior = children[i][0];
    child.node.visit_count = static_cast<std::uint32_t>(children[i][1]);
    child.node.value_sum = children[i][2];
    node.children.push_back(std::move(child));
  }
  return node;
}

// The selection score in 32-bit floats, written out once more.
float score_of(const Node& parent, const Node& child, float c_base, float c_init) {
  const float n_parent = static_cast<float>(parent.visit_count);
  const float c = std::log((n_parent + c_base + 1.0f) / c_base) + c_init;
  const float n = static_cast<float>(child.visit_count);
  const float q = child.visit_count ? child.value_sum / n : 0.0f;
  return q + c * child.prior * std::sqrt(n_parent) / (1.0f + n);
}

void selection() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::uint32_t visits;
    std::vector<std::array<float, 3>> children;  // prior, visits, value sum
    float c_base, c_init;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      // N = 0: every exploration term is 0, all scores 0: the first wins.
      {"unvisited parent, first of equal scores", 0, {{0.1f, 0, 0}, {0.9f, 0, 0}}, 2.0f, 1.0f, 0},
      {"prior decides among unvisited children", 4, {{0.1f, 0, 0}, {0.9f, 0, 0}, {0.5f, 0, 0}}, 2.0f, 1.0f, 1},
      {"mean value counts", 10, {{0.5f, 5, 5.0f}, {0.5f, 5, 0.0f}}, 2.0f, 1.0f, 0},
      {"visits damp the exploration term", 10, {{0.5f, 9, 0.0f}, {0.4f, 0, 0.0f}}, 2.0f, 1.0f, 1},
      {"equal scores: the first met", 3, {{0.01f, 0, 0}, {0.2f, 1, 0.5f}, {0.2f, 1, 0.5f}}, 2.0f, 1.0f, 1},
      {"NaN never wins", 3, {{nan, 0, 0}, {0.1f, 0, 0}}, 2.0f, 1.0f, 1},
      {"minus infinity beats NaN", 3, {{nan, 0, 0}, {-inf, 1, -inf}, {nan, 0, 0}}, 2.0f, 1.0f, 1},
      {"no numeric score: the first child", 3, {{nan, 0, 0}, {nan, 0, 0}}, 2.0f, 1.0f, 0},
      {"default settings", 1000, {{0.3f, 400, 120.0f}, {0.2f, 300, 100.0f}, {0.5f, 300, 80.0f}}, 19652.0f, 1.25f,
       1},
  };
  for (const Case& c : cases) {
    Node node = node_with(c.visits, c.children);
    const Child& chosen = select_child(node, c.c_base, c.c_init);
    check(chosen.cell == c.expected, std::string("selection: ") + c.name + ": chose " + std::to_string(chosen.cell));
    // The chosen child's score is the greatest numeric one, met first.
    const float best = score_of(node, chosen.node, c.c_base, c.c_init);
    bool before = true;
    for (const Child& other : node.children) {
      const float s = score_of(node, other.node, c.c_base, c.c_init);
      if (&other == &chosen) {
        before = false;
        continue;
      }
      if (std::isnan(best)) continue;
      check(before ? !(s >= best) : !(s > best), std::string("selection: ") + c.name + ": another child scores higher");
    }
  }
  // FirstPlay::parent gives an unvisited child the mean value of its visited
  // siblings: with a 0.6 child visited twice and an equal prior, the unvisited
  // one (0.6 + 0.884) beats it (0.6 + 0.295), where at 0 it does not (0.884).
  Node pair = node_with(2, {{0.5f, 2, 1.2f}, {0.5f, 0, 0.0f}});
  check(select_child(pair, 19652.0f, 1.25f).cell == 0, "selection: an unvisited child counts as a loss by default");
  check(select_child(pair, 19652.0f, 1.25f, FirstPlay::parent).cell == 1,
        "selection: first play at the visited siblings' mean value");
  // Siblings worth 0.2 and 0.4 over 4 visits: the unvisited child (prior 0.12, exploration term 0.3)
  // scores 0.3 + 0.3 at their mean, below the 0.4 child's 0.65; at the best sibling's 0.4 it would win.
  Node three = node_with(4, {{0.3f, 2, 0.4f}, {0.3f, 2, 0.8f}, {0.12f, 0, 0.0f}});
  check(select_child(three, 19652.0f, 1.25f, FirstPlay::parent).cell == 1, "selection: the mean, not the best");
  Node fresh = node_with(1, {{0.2f, 0, 0.0f}, {0.7f, 0, 0.0f}, {0.1f, 0, 0.0f}});
  check(select_child(fresh, 19652.0f, 1.25f, FirstPlay::parent).cell == 1,
        "selection: with no child visited the prior decides");
}

// Every visited node's value sum is its visit count times the value of the
// player recorded in its parent, the player who chose the move into it.
void credit_of(const Node& parent, const std::array<float, 4>& absolute, std::uint64_t& checked,
               std::uint64_t& mixed) {
  std::uint32_t child_visits = 0;
  for (const Child& child : parent.children) {
    const Node& n = child.node;
    child_visits += n.visit_count;
    if (n.visit_count == 0) continue;
    const float want = static_cast<float>(n.visit_count) * absolute[parent.player];
    check(n.value_sum == want, "backup: value sum " + std::to_string(n.value_sum) + ", want " +
                                   std::to_string(want) + " for player " + std::to_string(parent.player));
    ++checked;
    if (n.expanded() && n.player != parent.player) ++mixed;
    credit_of(n, absolute, checked, mixed);
  }
  // A node is visited once per backup through it, and each but its own
  // expansion passed on to one child.
  if (parent.visit_count > 0 && parent.expanded()) {
    check(child_visits + 1 == parent.visit_count || child_visits == parent.visit_count,
          "backup: children's visits follow the parent's");
  }
}

tarnex::Game position_after(int moves) {
  tarnex::Game game;
  for (int i = 0; i < moves && !game.over(); ++i) game.apply(game.legal_tiles().front());
  return game;
}

void backup_credit() {
  const std::array<float, 4> absolute{1.0f, 2.0f, 4.0f, 8.0f};
  Rng rng(5);
  // Positions in and between pieces, so that pieces complete inside the
  // trees and they hold nodes of several players.
  std::uint64_t mixed = 0;
  for (int moves : {0, 3, 4, 24}) {
    RuleNet net(absolute);
    const tarnex::Game game = position_after(moves);
    Node root;
    const SearchContext context{.rng = rng};
    const auto error = run_search(game, config_of(300), net, root, context);
    check(!error, "backup: the search runs");
    check(root.visit_count == 300, "backup: the root counts every simulation");
    check(net.calls <= 301, "backup: at most one request per simulation and the root");
    std::uint64_t checked = 0;
    credit_of(root, absolute, checked, mixed);
    check(checked > 10, "backup: the tree has visited nodes");
  }
  check(mixed > 0, "backup: pieces complete inside the trees");
}

void value_rotation() {
  // The reply's values come in the mover's order; evaluate gives them by
  // absolute player.
  for (int moves : {0, 5, 10}) {
    const tarnex::Game game = position_after(moves);
    FixedNet net(0.0f, {0.1f, 0.2f, 0.3f, 0.4f});
    Node node;
    Values out{};
    Rng rng(1);
    check(!evaluate(node, game, net, out, rng), "rotation: evaluate succeeds");
    const unsigned p = static_cast<unsigned>(*game.current_player());
    check(net.players.size() == 1 && net.players[0] == p, "rotation: the request names the player to move");
    const float reply[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    for (unsigned a = 0; a < 4; ++a) check(out[a] == reply[(a + p) % 4], "rotation: value of player " + std::to_string(a));
    check(node.player == p && node.children.size() == game.legal_tiles().size(), "rotation: the node is expanded");
  }
}

void logit_limits() {
  const tarnex::Game game;
  for (std::size_t count : {std::size_t{400}, std::size_t{401}}) {
    FixedNet net(0.0f, {0, 0, 0, 0});
    net.logit_count = count;
    Node node;
    Values out{};
    Rng rng(1);
    bool threw = false;
    try {
      (void)evaluate(node, game, net, out, rng);
    } catch (const tarnex::InternalError& e) {
      threw = std::string(e.what()).find("401") != std::string::npos;
    }
    check(threw == (count == 401), "logits: more than 400 are refused, 400 are taken");
    check(threw ? node.children.empty() : !node.children.empty(), "logits: a refused reply leaves the node unchanged");
  }
}

void noise_mixing() {
  for (float fraction : {0.0f, 0.25f, 1.0f}) {
    Node root = node_with(0, {{0.5f, 0, 0}, {0.3f, 0, 0}, {0.2f, 0, 0}});
    Rng rng(42), twin(42);
    mix_root_noise(root, 0.3f, fraction, rng);
    std::array<float, 3> sample{};
    sample_dirichlet(twin, 0.3f, sample);
    const float priors[3] = {0.5f, 0.3f, 0.2f};
    for (std::size_t i = 0; i < 3; ++i) {
      const float want = (1.0f - fraction) * priors[i] + fraction * sample[i];
      check(root.children[i].node.prior == want, "noise: component i goes to child i, fraction " + std::to_string(fraction));
    }
    check(rng.next_u64() == twin.next_u64(), "noise: one sample drawn");
  }
  // One child: no noise, nothing drawn.
  Node single = node_with(0, {{1.0f, 0, 0}});
  Rng rng(9), twin(9);
  mix_root_noise(single, 0.3f, 1.0f, rng);
  check(single.children[0].node.prior == 1.0f && rng.next_u64() == twin.next_u64(), "noise: none for one child");
  // A bad alpha is a broken invariant once noise is needed.
  Node two = node_with(0, {{0.5f, 0, 0}, {0.5f, 0, 0}});
  bool threw = false;
  try {
    mix_root_noise(two, 0.0f, 0.25f, rng);
  } catch (const tarnex::InternalError&) {
    threw = true;
  }
  check(threw, "noise: alpha 0 refused");
}

void move_choice() {
  Rng rng(3);
  // Sampling with all visits on one child always takes it.
  Node one = node_with(0, {{0, 0, 0}, {0, 7, 0}, {0, 0, 0}});
  for (int i = 0; i < 50; ++i) check(choose_move(one, 1, 30, rng) == 1, "choice: sampling follows the visits");
  // Sampling frequencies follow the counts.
  Node split = node_with(0, {{0, 1, 0}, {0, 3, 0}});
  int second = 0;
  const int draws = 40000;
  for (int i = 0; i < draws; ++i) second += choose_move(split, 1, 30, rng) == 1;
  check(std::fabs(second / static_cast<double>(draws) - 0.75) < 0.015, "choice: sampled in proportion to visits");
  // From move sample_moves on: the most visited, the last of equal counts.
  Node tie = node_with(0, {{0, 4, 0}, {0, 2, 0}, {0, 4, 0}, {0, 1, 0}});
  check(choose_move(tie, 30, 30, rng) == 2, "choice: the last of the most visited");
  // No visits at all: the last child, sampled or not.
  Node none = node_with(0, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
  check(choose_move(none, 1, 30, rng) == 2 && choose_move(none, 40, 30, rng) == 2, "choice: no visits, the last child");
  // sample_moves 0 or 1: never sampled.
  Node spread = node_with(0, {{0, 5, 0}, {0, 6, 0}});
  for (int i = 0; i < 20; ++i) {
    check(choose_move(spread, 1, 1, rng) == 1 && choose_move(spread, 1, 0, rng) == 1, "choice: no sampling");
  }
  Node empty;
  bool threw = false;
  try {
    (void)choose_move(empty, 1, 30, rng);
  } catch (const tarnex::InternalError&) {
    threw = true;
  }
  check(threw, "choice: a root without children is a broken invariant");
}

// A whole game replays in the engine, its policies are distributions over
// the legal cells, and the payoff is the engine's.
TrainingRecord whole_game(std::uint64_t seed, std::uint64_t sims, std::vector<std::string>* lines_out = nullptr) {
  RuleNet net({0.25f, 0.5f, 0.75f, 1.0f});
  Rng rng(seed);
  Lines lines;
  GameOptions options;
  options.rng = &rng;
  options.lines = &lines;
  std::size_t moves_seen = 0;
  options.on_move = [&](const tarnex::Move&, std::size_t played) { moves_seen = played; };
  GameResult result = play_game(config_of(sims, 19652.0f, 1.25f, 0.25f, 30), net, options);
  check(std::holds_alternative<TrainingRecord>(result), "game: a record");
  TrainingRecord record = std::get<TrainingRecord>(std::move(result));
  check(record.history.size() == record.policies.size() && !record.history.empty(), "game: one policy per move");
  check(moves_seen == record.history.size(), "game: on_move counts every move");
  tarnex::Game replay;
  for (std::size_t i = 0; i < record.history.size(); ++i) {
    const tarnex::Move& m = record.history[i];
    const auto legal = replay.legal_tiles();
    check(static_cast<std::uint64_t>(m.player) == *replay.current_player(), "game: the recorded player is to move");
    float total = 0.0f;
    for (const PolicyEntry& e : record.policies[i]) {
      check(std::find(legal.begin(), legal.end(), static_cast<std::uint64_t>(e.cell)) != legal.end(),
            "game: policy cells are legal");
      total += e.fraction;
    }
    check(record.policies[i].size() == legal.size() && std::fabs(total - 1.0f) < 1e-4f, "game: policy sums to 1");
    check(replay.apply(static_cast<std::uint64_t>(m.cell)) == tarnex::ApplyStatus::Ok, "game: the move is legal");
  }
  check(replay.over() && replay.get_payoff() == record.payoff, "game: the payoff is the engine's");
  check(lines.lines.size() == 1 && lines.lines[0] == summary_line(replay.get_payoff(), replay.get_score()),
        "game: one summary line");
  if (lines_out) *lines_out = lines.lines;
  return record;
}

bool same_record(const TrainingRecord& a, const TrainingRecord& b) {
  if (a.history != b.history || a.payoff != b.payoff || a.policies.size() != b.policies.size()) return false;
  for (std::size_t i = 0; i < a.policies.size(); ++i) {
    if (a.policies[i].size() != b.policies[i].size()) return false;
    for (std::size_t k = 0; k < a.policies[i].size(); ++k) {
      if (a.policies[i][k].cell != b.policies[i][k].cell || a.policies[i][k].fraction != b.policies[i][k].fraction) {
        return false;
      }
    }
  }
  return true;
}

void whole_games() {
  const TrainingRecord a = whole_game(17, 16);
  const TrainingRecord b = whole_game(17, 16);
  const TrainingRecord c = whole_game(18, 16);
  check(same_record(a, b), "game: the same seed gives the same record");
  check(!same_record(a, c), "game: another seed gives another record");
}

void quiet_by_default_and_seat_networks() {
  std::array<FixedNet, 4> nets{FixedNet(0.0f, {0.25f, 0.25f, 0.25f, 0.25f}), FixedNet(0.0f, {0.25f, 0.25f, 0.25f, 0.25f}),
                               FixedNet(0.0f, {0.25f, 0.25f, 0.25f, 0.25f}), FixedNet(0.0f, {0.25f, 0.25f, 0.25f, 0.25f})};
  const SeatNetworks seats{&nets[0], &nets[1], &nets[2], &nets[3]};
  std::array<int, 4> before{};
  bool own_seat = true;
  Rng rng(8);
  GameOptions options;
  options.rng = &rng;
  options.on_move = [&](const tarnex::Move& move, std::size_t) {
    // Only the mover's network served this move's search, and its first
    // request (the root) was for the mover.
    for (std::size_t k = 0; k < 4; ++k) {
      const bool changed = nets[k].calls != before[k];
      if (changed != (k == static_cast<std::size_t>(move.player))) own_seat = false;
      if (changed && nets[k].players[static_cast<std::size_t>(before[k])] != move.player) own_seat = false;
      before[k] = nets[k].calls;
    }
  };
  GameResult result = play_game(config_of(8), seats, options);
  check(std::holds_alternative<TrainingRecord>(result), "seats: a record");
  check(own_seat, "seats: each search evaluates with the mover's network only");
  for (const FixedNet& net : nets) check(net.calls > 0, "seats: every seat's network was used");
}

void failures_and_stops() {
  // A failed root evaluation: the two lines and the run error.
  {
    FixedNet net(0.0f, {0, 0, 0, 0});
    net.fail_at = 1;
    Lines lines;
    GameOptions options;
    options.lines = &lines;
    GameResult result = play_game(config_of(4), net, options);
    check(std::holds_alternative<std::string>(result) && std::get<std::string>(result) == kRunError,
          "failure: root failure is the run error");
    check(lines.lines.size() == 2 && lines.lines[0] == "Error evaluating root node: the fixed net is gone" &&
              lines.lines[1] == "Error running MCTS: the fixed net is gone",
          "failure: the two lines");
  }
  // A failed leaf evaluation: an internal error carrying the text.
  {
    FixedNet net(0.0f, {0, 0, 0, 0});
    net.fail_at = 3;
    bool threw = false;
    try {
      (void)play_game(config_of(4), net);
    } catch (const tarnex::InternalError& e) {
      threw = std::string(e.what()).find("the fixed net is gone") != std::string::npos;
    }
    check(threw, "failure: a leaf failure is an internal error");
  }
  // An error of kind stop, at the root or in a simulation: GameStopped with
  // that error, no line written.
  for (int at : {1, 3}) {
    FixedNet net(0.0f, {0, 0, 0, 0});
    net.fail_at = at;
    net.fail_kind = EvalError::Kind::stop;
    Lines lines;
    GameOptions options;
    options.lines = &lines;
    bool stopped = false;
    try {
      (void)play_game(config_of(4), net, options);
    } catch (const GameStopped& s) {
      stopped = s.error().debug_text() == "the fixed net is gone" && s.error().stops_game();
    }
    check(stopped && lines.lines.empty(), "stop: an evaluation's stop ends the game unchanged");
  }
  // The stop check is asked every stop_interval simulations.
  class CountingStop final : public StopCheck {
   public:
    std::optional<EvalError> check() override {
      if (++calls == 3) return EvalError("enough", EvalError::Kind::failure);
      return std::nullopt;
    }
    int calls = 0;
  };
  {
    FixedNet net(0.0f, {0, 0, 0, 0});
    CountingStop stop;
    GameOptions options;
    options.stop = &stop;
    options.stop_interval = 10;
    bool stopped = false;
    try {
      (void)play_game(config_of(100), net, options);
    } catch (const GameStopped& s) {
      stopped = s.error().debug_text() == "enough";
    }
    // The third check comes after simulation 30 of the first search.
    check(stopped && stop.calls == 3 && net.calls == 31, "stop: the check ends the game after 30 simulations");
  }
}

}  // namespace

// With record_searches a game keeps every root: the priors as the network
// gave them (the noise is mixed in afterwards), its value for the mover, the
// root's visits and each child's mean value; recording changes nothing else.
void root_searches() {
  RuleNet net({0.25f, 0.5f, 0.75f, 1.0f});
  const Config config = config_of(12, 19652.0f, 1.25f, 0.25f, 30);
  Rng plain_rng(21), recorded_rng(21);
  GameOptions plain, recorded;
  plain.rng = &plain_rng;
  recorded.rng = &recorded_rng;
  recorded.record_searches = true;
  TrainingRecord a = std::get<TrainingRecord>(play_game(config, net, plain));
  TrainingRecord b = std::get<TrainingRecord>(play_game(config, net, recorded));
  check(same_record(a, b) && a.searches.empty(), "roots: recording changes nothing else and is off by default");
  check(b.searches.size() == b.history.size(), "roots: one per move");
  tarnex::Game replay;
  bool priors_ok = true, values_ok = true, visits_ok = true, q_ok = true;
  for (std::size_t i = 0; i < b.history.size(); ++i) {
    const RootSearch& root = b.searches[i];
    const auto legal = replay.legal_tiles();
    // The net's logits fall by 0.01 a cell: the prior of cell c is exp(-0.01 c) / sum over the legal cells.
    double sum = 0.0;
    for (auto cell : legal) sum += std::exp(-0.01 * static_cast<double>(cell));
    std::uint32_t child_visits = 0;
    values_ok = values_ok && root.value == 0.25f * static_cast<float>(b.history[i].player + 1);
    visits_ok = visits_ok && root.visits == 12 && root.children.size() == legal.size() &&
                root.children.size() == b.policies[i].size();
    for (std::size_t k = 0; k < root.children.size(); ++k) {
      const ChildSearch& c = root.children[k];
      const double expected = std::exp(-0.01 * static_cast<double>(c.cell)) / sum;
      priors_ok = priors_ok && std::fabs(c.prior - expected) < 1e-5;
      child_visits += c.visits;
      const float fraction = static_cast<float>(c.visits) / 12.0f;
      visits_ok = visits_ok && b.policies[i][k].cell == c.cell && b.policies[i][k].fraction == fraction;
      q_ok = q_ok && (c.visits == 0 ? std::isnan(c.q) : c.q >= 0.0f && c.q <= 1.0f);
    }
    visits_ok = visits_ok && child_visits == 12;
    replay.apply(static_cast<std::uint64_t>(b.history[i].cell));
  }
  check(priors_ok, "roots: the priors are the network's, before the noise");
  check(values_ok, "roots: the value is the network's for the player to move");
  check(visits_ok, "roots: the children's visits are the visit fractions' and add up to the root's");
  check(q_ok, "roots: a child's mean value is NaN without a visit and a value otherwise");
}

// Logits falling by 0.01 a cell (as RuleNet's); every value 1 for a position
// in which `best` is covered, 0 otherwise.
class CellNet final : public Network {
 public:
  explicit CellNet(std::uint32_t best) : best_(best) {}

  std::optional<EvalError> infer(const Planes& planes, std::uint8_t, NetworkReply& reply) override {
    for (std::size_t i = 0; i < kMaxLogits; ++i) reply.logits[i] = -0.01f * static_cast<float>(i);
    reply.logit_count = kMaxLogits;
    bool covered = false;
    for (std::size_t k = 0; k < 4; ++k) covered = covered || planes[k][best_] == 1.0f;
    reply.values.fill(covered ? 1.0f : 0.0f);
    reply.value_count = 4;
    return std::nullopt;
  }

 private:
  std::uint32_t best_;
};

void gumbel_schedules() {
  struct Case {
    std::uint32_t k;
    std::uint64_t sims;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {1, 4, {0, 1, 2, 3}},
      {4, 8, {0, 0, 0, 0, 1, 1, 2, 2}},
      {4, 16, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
      {2, 5, {0, 0, 1, 1, 2}},
      {16, 16, std::vector<std::uint32_t>(16, 0)},
      {8, 3, {0, 0, 0}},
      {8, 0, {}},
  };
  for (const Case& c : cases)
    check(gumbel_schedule(c.k, c.sims) == c.expected,
          "gumbel schedule k=" + std::to_string(c.k) + " sims=" + std::to_string(c.sims));
}

// The root's children sorted by cell: the first move's legal cells.
std::vector<std::uint32_t> root_cells(const Node& root) {
  std::vector<std::uint32_t> cells;
  for (const Child& c : root.children) cells.push_back(c.cell);
  std::sort(cells.begin(), cells.end());
  return cells;
}

void gumbel_root() {
  const tarnex::Game start;
  // Without noise the sampled actions are the k of the highest priors (the
  // lowest cells); the one of them whose positions are worth 1 survives the
  // halving although its prior is the lowest of the sampled, and every
  // simulation went to a sampled child.
  for (std::uint32_t k : {2u, 4u, 8u}) {
    for (std::uint64_t sims : {std::uint64_t{3}, std::uint64_t{16}, std::uint64_t{40}}) {
      Node probe;
      Rng probe_rng(1);
      RuleNet rule({0.0f, 0.0f, 0.0f, 0.0f});
      Values values;
      evaluate(probe, start, rule, values, probe_rng);
      const std::vector<std::uint32_t> cells = root_cells(probe);
      const std::uint32_t best = cells[std::min<std::size_t>(k, sims) - 1];
      CellNet net(best);
      Config config = config_of(sims);
      config.root = RootRule::gumbel;
      config.gumbel_k = k;
      Rng rng(5);
      std::uint32_t chosen = 400;
      SearchContext context{.rng = rng};
      context.root_noise = false;
      context.chosen = &chosen;
      Node root;
      run_search(start, config, net, root, context);
      std::uint64_t total = 0;
      bool outside = false;
      for (const Child& c : root.children) {
        total += c.node.visit_count;
        if (c.node.visit_count > 0 && c.cell > cells[k - 1]) outside = true;
      }
      const std::string name = " (k=" + std::to_string(k) + ", sims=" + std::to_string(sims) + ")";
      check(total == sims && root.visit_count == sims, "gumbel: the simulations are exactly the budget" + name);
      check(!outside, "gumbel: no simulation enters an action that was not sampled" + name);
      check(chosen == best, "gumbel: the child of the best value survives" + name);
    }
  }
  // With noise and k = 1 every simulation goes to the Gumbel-top-1 of the
  // priors, and that is the move: drawn as the search draws it, after the
  // root's expansion.
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    RuleNet net({0.25f, 0.5f, 0.75f, 1.0f});
    Rng twin(seed);
    Node expected_root;
    Values values;
    evaluate(expected_root, start, net, values, twin);
    std::uint32_t expected = 400;
    double best_score = -std::numeric_limits<double>::infinity();
    for (const Child& c : expected_root.children) {
      const double g = -std::log(-std::log(twin.uniform_double()));
      const double score = g + std::log(static_cast<double>(c.node.prior));
      if (score > best_score) {
        best_score = score;
        expected = c.cell;
      }
    }
    Config config = config_of(6);
    config.root = RootRule::gumbel;
    config.gumbel_k = 1;
    Rng rng(seed);
    std::uint32_t chosen = 400;
    SearchContext context{.rng = rng};
    context.chosen = &chosen;
    Node root;
    run_search(start, config, net, root, context);
    const Node* played = root.find(chosen);
    check(chosen == expected && played && played->visit_count == 6,
          "gumbel: k=1 plays the Gumbel-top-1 of the priors with every simulation, seed " + std::to_string(seed));
  }
  // With noise, over seeds: at most k children visited, the budget spent.
  bool spent = true, within = true;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    RuleNet net({0.25f, 0.5f, 0.75f, 1.0f});
    Config config = config_of(16);
    config.root = RootRule::gumbel;
    config.gumbel_k = 4;
    Rng rng(seed);
    SearchContext context{.rng = rng};
    Node root;
    run_search(start, config, net, root, context);
    std::uint64_t total = 0, visited = 0;
    for (const Child& c : root.children) {
      total += c.node.visit_count;
      visited += c.node.visit_count > 0;
    }
    spent = spent && total == 16;
    within = within && visited == 4;
  }
  check(spent, "gumbel: with noise the budget is spent");
  check(within, "gumbel: with noise exactly the k sampled children are visited");
}

// A playout cap in a seeded game: the cheap moves are searched with
// fast_sims, the full ones with sims_per_move, and the record says which.
void playout_cap() {
  RuleNet net({0.25f, 0.5f, 0.75f, 1.0f});
  Config config = config_of(8, 19652.0f, 1.25f, 0.25f, 30);
  config.full_search_share = 0.25f;
  config.fast_sims = 2;
  Rng rng(31);
  GameOptions options;
  options.rng = &rng;
  options.record_searches = true;
  const TrainingRecord record = std::get<TrainingRecord>(play_game(config, net, options));
  std::size_t full = 0;
  bool visits_ok = true;
  for (const RootSearch& s : record.searches) {
    full += s.full;
    visits_ok = visits_ok && s.visits == (s.full ? 8u : 2u);
  }
  check(visits_ok, "playout cap: full moves have sims_per_move visits, cheap ones fast_sims");
  // A binomial count of n moves at p = 0.25 lies within 6 standard deviations.
  const double n = static_cast<double>(record.searches.size());
  check(std::fabs(static_cast<double>(full) - 0.25 * n) < 6.0 * std::sqrt(n * 0.25 * 0.75),
        "playout cap: about a quarter of the moves are full");
  check(full > 0 && full < record.searches.size(), "playout cap: both kinds of move occur");
}

// FNV-1a over a record's moves, visit fractions and root statistics: a game's
// fingerprint, fixed for a seed, a network and the default search options.
std::uint64_t record_digest(const TrainingRecord& record) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  };
  for (const tarnex::Move& m : record.history) {
    mix(&m.player, sizeof m.player);
    mix(&m.cell, sizeof m.cell);
  }
  for (const auto& entry : record.policies)
    for (const PolicyEntry& e : entry) {
      mix(&e.cell, sizeof e.cell);
      mix(&e.fraction, sizeof e.fraction);
    }
  for (const RootSearch& s : record.searches) {
    mix(&s.value, sizeof s.value);
    mix(&s.visits, sizeof s.visits);
    for (const ChildSearch& c : s.children) {
      mix(&c.cell, sizeof c.cell);
      mix(&c.prior, sizeof c.prior);
      mix(&c.visits, sizeof c.visits);
      mix(&c.q, sizeof c.q);
    }
  }
  return h;
}

// Seeded games with the default options (a PUCT root, every move fully
// searched) keep the fingerprints they had before the search's options
// existed, with root noise on and sampled opening moves, and with first play
// at the parent's value.
void default_options_keep_the_records() {
  struct Case {
    FirstPlay first_play;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{FirstPlay::loss, 3733728449684079417ull}, Case{FirstPlay::parent, 8305508377066066380ull}}) {
    RuleNet net({0.25f, 0.5f, 0.75f, 1.0f});
    Rng rng(23);
    GameOptions options;
    options.rng = &rng;
    options.record_searches = true;
    Config config = config_of(12, 19652.0f, 1.25f, 0.25f, 30);
    config.first_play = c.first_play;
    GameResult result = play_game(config, net, options);
    const std::uint64_t digest = record_digest(std::get<TrainingRecord>(result));
    check(digest == c.expected, "defaults: the seeded record's fingerprint is unchanged");
  }
}

int main() {
  selection();
  backup_credit();
  value_rotation();
  logit_limits();
  noise_mixing();
  move_choice();
  whole_games();
  quiet_by_default_and_seat_networks();
  failures_and_stops();
  root_searches();
  default_options_keep_the_records();
  gumbel_schedules();
  gumbel_root();
  playout_cap();
  if (failures == 0) std::printf("search: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
