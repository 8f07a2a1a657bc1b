// Fixed-seed digests of everything the engine and the search produce, held
// against the values an earlier build of the engine gave: a change of the
// placement generator, the game, the input planes or the search that alters
// any legal cell, candidate index, score, payoff, plane or game record by a
// single bit changes a digest.
//
//  * engine: random games (seeded picks among the legal cells, now and then a
//    turn ended early with an explicit piece position; before each pick a
//    random illegal cell must be refused without a change; in every other
//    game the legal cells are read from a copy, so the game itself picks
//    without having been asked for them), hashing at every
//    position the player to move, the turn order, the picks of the turn and
//    the legal cells; at every position of the first games and at every
//    eighth one later the whole candidate index (tile_moves); at the end the
//    board bytes, frontiers, blocked sets, remaining pieces, history, scores
//    and payoff.
//  * search: whole self-play games against a network whose logits and values
//    are drawn from a hash of the input planes it is sent (so the planes
//    steer the game), hashing every record.
//
// On a mismatch the test prints the digest it computed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <variant>

#include "tarnex/src/game.hpp"
#include "self_play/src/simulation/game_loop.hpp"
#include "self_play/src/simulation/network.hpp"
#include "self_play/src/simulation/rng.hpp"

namespace {

int failures = 0;

// FNV-1a over the bytes of trivially copyable values.
struct Digest {
  std::uint64_t h = 1469598103934665603ull;
  template <class T>
  void add(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  }
};

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void add_position(Digest& d, const tarnex::Game& game, bool with_index) {
  const auto player = game.current_player();
  d.add(player ? static_cast<int>(*player) : -1);
  for (std::uint64_t p : game.players()) d.add(p);
  d.add(game.picks_in_turn());
  d.add(game.legal_cells().words());
  if (with_index) {
    for (const auto& [cell, placements] : game.tile_moves()) {
      d.add(cell);
      d.add(placements.size());
      for (const auto& pl : placements) d.add(pl);
    }
  }
}

void add_final(Digest& d, const tarnex::Game& game) {
  const tarnex::Board& board = game.board();
  d.add(board.cells());
  for (unsigned p = 0; p < tarnex::kPlayerCount; ++p) {
    d.add(board.corners(p).words());
    d.add(board.blocked(p).words());
    d.add(board.remaining(p));
  }
  for (const auto& m : game.history()) d.add(m);
  d.add(game.last_piece_size());
  d.add(game.get_score());
  d.add(game.get_payoff());
}

std::uint64_t engine_digest(int games) {
  Digest d;
  for (int g = 0; g < games; ++g) {
    std::uint64_t state = 0x5EED0000ull + static_cast<std::uint64_t>(g);
    std::uint64_t probe_state = ~state;
    tarnex::Game game;
    int position = 0;
    while (!game.over()) {
      // Odd games never ask the game itself for its legal cells, as the
      // search does not before it picks; a copy is asked instead.
      const tarnex::Game copy = game;
      const tarnex::Game& shown = g % 2 == 1 ? copy : game;
      add_position(d, shown, g < 4 || position % 8 == 0);
      ++position;
      const tarnex::CellSet legal = shown.legal_cells();
      // A cell that is not legal now is refused and changes nothing.
      unsigned illegal = 0;
      do {
        illegal = static_cast<unsigned>(splitmix(probe_state) % tarnex::kCellCount);
      } while (legal.contains(illegal));
      if (game.apply(illegal) != tarnex::ApplyStatus::InvalidMove || game.history().size() != copy.history().size() ||
          game.picks_in_turn() != copy.picks_in_turn() || tarnex::Game(game).legal_cells() != legal) {
        std::printf("FAIL engine: game %d took the illegal cell %u\n", g, illegal);
        ++failures;
      }
      int n = static_cast<int>(splitmix(state) % static_cast<std::uint64_t>(legal.size()));
      unsigned cell = 0;
      legal.for_each([&](unsigned c) {
        if (n-- == 0) cell = c;
      });
      std::optional<std::uint64_t> piece;
      if (splitmix(state) % 32 == 0) {
        const auto count = static_cast<std::uint64_t>(game.board().piece_count(static_cast<unsigned>(*game.current_player())));
        piece = splitmix(state) % count;
      }
      if (game.apply(cell, piece) != tarnex::ApplyStatus::Ok) {
        std::printf("FAIL engine: game %d refused the legal cell %u\n", g, cell);
        ++failures;
        return 0;
      }
    }
    add_position(d, game, true);
    add_final(d, game);
  }
  return d.h;
}

// Logits and values drawn from a hash of the planes (and the player).
class HashNet final : public self_play::Network {
 public:
  std::optional<self_play::EvalError> infer(const self_play::Planes& planes, std::uint8_t player,
                                            self_play::NetworkReply& reply) override {
    Digest d;
    d.add(planes);
    d.add(player);
    planes_digest.add(d.h);
    std::uint64_t state = d.h;
    for (float& logit : reply.logits) logit = static_cast<float>(splitmix(state) % 2001) / 500.0f - 2.0f;
    reply.logit_count = reply.logits.size();
    for (float& value : reply.values) value = static_cast<float>(splitmix(state) % 1001) / 1000.0f;
    reply.value_count = 4;
    return std::nullopt;
  }
  Digest planes_digest;
};

std::uint64_t search_digest(int games, std::uint64_t sims) {
  self_play::Config config;
  config.sims_per_move = sims;
  config.sample_moves = 30;
  config.c_base = 19652.0f;
  config.c_init = 1.25f;
  config.dirichlet_alpha = 0.3f;
  config.exploration_fraction = 0.25f;
  Digest d;
  HashNet network;
  for (int g = 0; g < games; ++g) {
    self_play::Rng rng(0xD16E57ull + static_cast<std::uint64_t>(g));
    self_play::GameOptions options;
    options.rng = &rng;
    auto result = self_play::play_game(config, network, options);
    const auto* record = std::get_if<self_play::TrainingRecord>(&result);
    if (!record) {
      std::printf("FAIL search: game %d gave no record\n", g);
      ++failures;
      return 0;
    }
    for (const auto& m : record->history) d.add(m);
    for (const auto& policy : record->policies) {
      d.add(policy.size());
      for (const auto& e : policy) d.add(e);
    }
    d.add(record->payoff);
  }
  d.add(network.planes_digest.h);
  return d.h;
}

void expect(const char* what, std::uint64_t got, std::uint64_t expected) {
  if (got != expected) {
    std::printf("FAIL %s digest %016llx, expected %016llx\n", what, static_cast<unsigned long long>(got),
                static_cast<unsigned long long>(expected));
    ++failures;
  }
}

}  // namespace

int main() {
  try {
    expect("engine", engine_digest(300), 0xf37d810b5bda59d8ull);
    expect("search, shallow trees", search_digest(8, 24), 0x84e7cf9d924ab02aull);
    expect("search, deep trees", search_digest(2, 256), 0xef6c41f8db9b1d44ull);
  } catch (const std::exception& e) {
    std::printf("FAIL exception: %s\n", e.what());
    ++failures;
  }
  if (failures == 0) std::printf("engine digest: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
