// Rules-engine benchmark. Plays seeded random games (uniformly random legal
// picks) with the engine and, in lockstep, with the straightforward baseline
// game; keeps every position as a benchmark position, checks on each that
// both agree and that the engine's incremental state is consistent, then
// prints per-operation medians of the engine beside the baseline's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tarnex/src/game.hpp"
#include "bench/naive_game.hpp"
#include "tarnex/src/placement_gen.hpp"
#include "tarnex/src/reference_placements.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnex::Game;
using engine_bench::NaiveGame;

// The empty asm statement receives the address of value and declares that it touches memory, so
// the compiler must have the value fully built at this point and cannot drop the timed work that
// produced it.
template <class T>
inline void keep(T const& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

// Every failed check ends the process with status 1, so no timings are printed for an engine that
// disagrees with the baseline.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

// Seconds per call of f, run `reps` times; median of three such runs.
template <class F>
double per_call(int reps, F&& f) {
  // Each of the three runs stores its own average, so reps must be above zero. Sorting then puts
  // the middle run at index 1, and a single run disturbed by the machine does not reach the
  // result.
  std::array<double, 3> runs{};
  for (double& run : runs) {
    const auto t0 = Clock::now();
    for (int r = 0; r < reps; ++r) f();
    run = std::chrono::duration<double>(Clock::now() - t0).count() / reps;
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

// Takes the vector by value because it sorts it; the caller's order stays intact. An even count
// averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 0.5 * (2 + 3) = 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// Draws an index and counts it down while walking the set, so a draw of 2 selects the third cell
// visited. The set must not be empty, since the range would then be 0..-1. For a given set and
// generator state the pick is fixed, which lets both implementations replay the same game from one
// seed.
std::uint64_t random_legal_cell(const tarnex::CellSet& cells, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, cells.size() - 1);
  int n = pick(rng);
  std::uint64_t chosen = 0;
  cells.for_each([&](unsigned c) {
    if (n-- == 0) chosen = c;
  });
  return chosen;
}

// A snapshot of both games taken before next_cell is played, so that pick can be replayed on
// copies of either one.
struct Position {
  Game game;
  NaiveGame naive;
  std::uint64_t next_cell = 0;  // the pick the random game made here
  bool turn_start = false;
};

// Turns the engine's compact codes into the Placement form of the reference generator, so that the
// two lists can be compared directly.
std::vector<tarnex::Placement> fast_placements(const tarnex::Board& board, unsigned player) {
  std::vector<tarnex::PlacementCode> codes;
  tarnex::generate_placements(board, player, codes);
  std::vector<tarnex::Placement> out;
  for (tarnex::PlacementCode code : codes) {
    const tarnex::VariantInfo& info = tarnex::variant_table()[tarnex::code_variant(code)];
    // A placement names its piece by rank among the player's remaining pieces, so this keeps just
    // the remaining pieces with a lower id and counts them. With remaining = 0b10110 and piece_id
    // = 4 the mask is 0b01111, below is 0b00110, and the piece index is 2.
    const std::uint32_t below = board.remaining(player) & ((1u << info.piece_id) - 1);
    out.push_back({static_cast<std::uint64_t>(std::popcount(below)), info.variant_index, tarnex::code_offset(code)});
  }
  return out;
}

// Plays one seeded random game with both implementations, checking that
// they agree at every pick; every position is appended to `out` (if given).
void collect(std::uint64_t seed, std::vector<Position>* out) {
  std::mt19937_64 rng(seed);
  Game game;
  NaiveGame naive;
  while (!game.over()) {
    // Checked before picking, because the cell is drawn from the engine's set and must be legal in
    // the baseline game too.
    if (game.legal_tiles() != naive.legal_tiles()) fail("legal cells differ from the baseline game");
    if (std::string e = game.consistency_error(); !e.empty()) fail("inconsistent game: " + e);
    const std::uint64_t cell = random_legal_cell(game.legal_cells(), rng);
    // Stored before the pick is applied, so next_cell is still legal in both saved games.
    if (out) out->push_back({game, naive, cell, game.picks_in_turn() == 0});
    if (game.apply(cell) != tarnex::ApplyStatus::Ok || naive.apply(cell) != tarnex::ApplyStatus::Ok) {
      fail("a legal pick was refused");
    }
  }
  // The loop watches just the engine's end of game, so the baseline's end needs its own check.
  if (!naive.over()) fail("the baseline game did not end with the engine's");
  if (game.get_score() != naive.board.get_scores(naive.last_piece_size)) fail("scores differ from the baseline game");
}

// The generator is seeded before the clock starts; building the game and drawing the picks are
// part of the measured time.
double play_random_game(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto t0 = Clock::now();
  Game game;
  while (!game.over()) game.apply(random_legal_cell(game.legal_cells(), rng));
  keep(game);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double play_naive_game(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto t0 = Clock::now();
  NaiveGame game;
  while (!game.over()) {
    const std::vector<std::uint64_t> cells = game.legal_tiles();
    // The legal cells go into a CellSet so that random_legal_cell makes the same choice as in
    // play_random_game for an equal seed. This conversion is inside the timed span.
    tarnex::CellSet set;
    for (auto c : cells) set.insert(static_cast<unsigned>(c));
    game.apply(random_legal_cell(set, rng));
  }
  keep(game);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes seconds and prints microseconds. The ratio is baseline over engine: 2 us against 50 us
// prints 25.0x.
void row(const char* name, double fast, double base) {
  std::printf("%-40s %10.3f us %12.3f us %9.1fx\n", name, fast * 1e6, base * 1e6, base / fast);
}

}  // namespace

int main(int argc, char** argv) {
  const int games = argc > 1 ? std::atoi(argv[1]) : 8;
  std::vector<Position> positions;
  for (int g = 0; g < games; ++g) collect(1000 + g, &positions);
  std::vector<const Position*> starts, middles;
  // These are pointers into positions, so the vector must not grow or be reordered from here on.
  for (const Position& p : positions) (p.turn_start ? starts : middles).push_back(&p);
  std::printf("engine benchmark: %d seeded random games, %zu positions (%zu turn starts, %zu mid-turn);\n",
              games, positions.size(), starts.size(), middles.size());
  std::printf("every position checked: consistent state, same legal cells as the baseline game\n\n");

  // Placement generation at turn starts: identical sets, then timings.
  std::vector<double> gen_fast, gen_union, gen_base, gen_map;
  // Saved positions all come from games that were not over, which is why the current player is
  // dereferenced without a test.
  for (const Position* p : starts) {
    const tarnex::Board& board = p->game.board();
    const auto player = static_cast<unsigned>(*p->game.current_player());
    // The comparison covers the order of the placements as well as their content.
    if (fast_placements(board, player) != tarnex::reference_placements(board, player)) {
      fail("fast placement generator disagrees with the baseline generator");
    }
    if (tarnex::legal_cell_union(board, player) != p->game.legal_cells()) fail("legal cell union disagrees");
    std::vector<tarnex::PlacementCode> codes;
    // The slower calls below get 4 repetitions instead of 64; per_call divides by the count, so
    // the figures remain comparable.
    gen_fast.push_back(per_call(64, [&] { tarnex::generate_placements(board, player, codes); keep(codes); }));
    gen_union.push_back(per_call(64, [&] { auto s = tarnex::legal_cell_union(board, player); keep(s); }));
    gen_map.push_back(per_call(4, [&] { auto m = tarnex::get_tile_moves(board, player); keep(m); }));
    gen_base.push_back(per_call(4, [&] { auto v = tarnex::reference_placements(board, player); keep(v); }));
  }

  // Copies: the engine's game against the baseline game at the same position.
  auto copies = [](const std::vector<const Position*>& set, std::vector<double>& fast, std::vector<double>& base) {
    for (const Position* p : set) {
      fast.push_back(per_call(256, [&] { Game g(p->game); keep(g); }));
      base.push_back(per_call(8, [&] { NaiveGame g(p->naive); keep(g); }));
    }
  };
  std::vector<double> copy_start, copy_start_base, copy_mid, copy_mid_base;
  copies(starts, copy_start, copy_start_base);
  copies(middles, copy_mid, copy_mid_base);

  // One apply: the random game's next pick, on fresh copies made beforehand.
  std::vector<double> apply_fast, apply_base;
  {
    // An apply changes its game, so each copy serves for one timed call. Timing a batch spreads
    // the cost of reading the clock over 32 engine calls, or over 4 baseline calls, which use just
    // the first four of their copies.
    constexpr int kBatch = 32;
    std::vector<Game> fast_copies(kBatch);
    std::vector<NaiveGame> base_copies(kBatch);
    for (const Position& p : positions) {
      std::array<double, 3> f{}, b{};
      for (int run = 0; run < 3; ++run) {
        // Refilling happens before the clock is read, so copying does not count towards apply.
        std::fill(fast_copies.begin(), fast_copies.end(), p.game);
        auto t0 = Clock::now();
        for (Game& g : fast_copies) g.apply(p.next_cell);
        f[run] = std::chrono::duration<double>(Clock::now() - t0).count() / kBatch;
        keep(fast_copies);
        std::fill(base_copies.begin(), base_copies.begin() + 4, p.naive);
        t0 = Clock::now();
        for (int i = 0; i < 4; ++i) base_copies[i].apply(p.next_cell);
        b[run] = std::chrono::duration<double>(Clock::now() - t0).count() / 4;
        keep(base_copies);
      }
      // As in per_call, the middle of three runs is kept for each position.
      std::sort(f.begin(), f.end());
      std::sort(b.begin(), b.end());
      apply_fast.push_back(f[1]);
      apply_base.push_back(b[1]);
    }
  }

  // Whole random games, reset to game over, cell by cell.
  std::vector<double> game_fast, game_base;
  // Both loops start at seed 5000, so the ten baseline games repeat the first ten engine games.
  for (int g = 0; g < 200; ++g) game_fast.push_back(play_random_game(5000 + g));
  for (int g = 0; g < 10; ++g) game_base.push_back(play_naive_game(5000 + g));

  std::printf("%-40s %13s %15s %10s\n", "median per call", "engine", "baseline", "ratio");
  row("placement generation (list)", median(gen_fast), median(gen_base));
  row("  mean over positions", mean(gen_fast), mean(gen_base));
  // This row and the next reuse the baseline's full placement generation as their base, as no
  // separate baseline was timed for them.
  row("turn-start legal cells (game's path)", median(gen_union), median(gen_base));
  row("get_tile_moves (sorted map view)", median(gen_map), median(gen_base));
  row("game copy, turn start", median(copy_start), median(copy_start_base));
  row("game copy, mid-turn", median(copy_mid), median(copy_mid_base));
  row("apply, one pick", median(apply_fast), median(apply_base));
  row("whole random game", median(game_fast), median(game_base));
  std::printf("\nbaseline: placements by trying every variant of every remaining piece on all 400\n"
              "anchors; game with the candidate index as std::map of sorted placement lists.\n"
              "sizeof(Game) = %zu bytes\n", sizeof(Game));
  return 0;
}
