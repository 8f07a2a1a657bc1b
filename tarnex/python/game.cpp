// Game: picks, turn order, scores and payoff, the candidate placements and
// the network input planes of the position.
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "tarnex/python/binding.hpp"
#include "self_play/src/simulation/planes.hpp"

namespace tarnex_python {

namespace {

using tarnex::Game;

std::string join(const nb::list& items) {
  std::string out;
  for (nb::handle item : items) {
    if (!out.empty()) out += ' ';
    out += nb::str(item).c_str();
  }
  return out;
}

// Typed only sets the element type shown in signatures; the Python values follow the C++ element
// type, so callers with float values name FloatList.
template <class Typed = IntList>
Typed to_list(const auto& values) {
  nb::list out;
  for (auto v : values) out.append(v);
  return out;
}

// Picks `cell` for the player to move after checking every argument; raises
// ValueError with the engine's message when the rules refuse the pick.
void apply_checked(Game& game, const Index& cell, const std::optional<Index>& piece) {
  // The order of checks decides which error is seen: a cell outside 0..399 is reported even on a
  // finished game, and the player must be known before a piece position can be measured against
  // that player's list.
  const auto c = cell_arg(cell);
  const auto player = game.current_player();
  if (!player) throw nb::value_error(tarnex::apply_message(tarnex::ApplyStatus::NoCurrentPlayer));
  std::optional<std::uint64_t> position;
  if (piece) {
    const auto p = static_cast<unsigned>(*player);
    position = piece_position_arg(*piece, p, static_cast<std::uint64_t>(game.board().piece_count(p)));
  }
  // Without a position the engine decides when the turn ends; with one the turn ends after this
  // pick. A refusal arrives as a status, not an exception, and is turned into ValueError here.
  const auto status = game.apply(c, position);
  if (status != tarnex::ApplyStatus::Ok) throw nb::value_error(tarnex::apply_message(status));
}

// Text types are sequences too, and a bytes object of length two would yield two ints and pass for
// a (player, cell) pair, so game_from_picks turns them away by type.
bool is_text(nb::handle item) {
  return PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr());
}

// Replays picks given as cells or as (player, cell) pairs from the start
// position. A cell is anything with __index__ (an int, a NumPy integer); a
// pair is any sequence of two such values (a tuple, a row of an int array).
Game game_from_picks(const nb::iterable& picks) {
  // One Game is carried through all picks, and each pick goes through apply_checked, so the rules
  // are applied at every step; the first failure throws and drops the partial game. Both
  // from_picks and __setstate__ come through here.
  Game game;
  std::size_t index = 0;
  for (nb::handle item : picks) {
    const std::string where = "pick " + std::to_string(index) + ": ";
    // Trying the item as a cell first sorts out arrays: a 0-d integer array converts and is a
    // cell, while a row of two has __index__ but refuses it, so it comes back as nullopt and is
    // read as a pair.
    std::optional<Index> cell = as_index(item);
    if (!cell) {
      // The tests run left to right, so PySequence_Size is asked only of a sequence. On failure it
      // returns -1 with an error set, which also differs from 2 and lands in this branch.
      if (is_text(item) || !PySequence_Check(item.ptr()) || PySequence_Size(item.ptr()) != 2) {
        PyErr_Clear();  // a sequence whose length cannot be taken
        throw nb::type_error((where + "expected a cell or a (player, cell) pair, got " +
                              nb::repr(item).c_str())
                                 .c_str());
      }
      nb::object first = nb::steal(PySequence_GetItem(item.ptr(), 0));
      if (!first.is_valid()) throw nb::python_error();
      nb::object second = nb::steal(PySequence_GetItem(item.ptr(), 1));
      if (!second.is_valid()) throw nb::python_error();
      const std::optional<Index> player = as_index(first);
      cell = as_index(second);
      if (!player || !cell) {
        throw nb::type_error((where + "a (player, cell) pair holds two ints").c_str());
      }
      const auto current = game.current_player();
      const auto p = player_arg(*player);
      // A finished game has no current player, so the comparison is skipped and apply_checked
      // reports the finished game instead.
      if (current && *current != p) {
        throw nb::value_error((where + "player " + std::to_string(p) +
                               " is not to move (player " + std::to_string(*current) + " is)")
                                  .c_str());
      }
    }
    try {
      // No piece position is passed, so turns end only by the engine's own rule. That is why a
      // game with turns ended early may not come back through this function.
      apply_checked(game, *cell, std::nullopt);
    } catch (const nb::builtin_exception& e) {
      // apply_checked signals refusals with value_error, a builtin_exception, and this adds the
      // zero-based pick number, as in "pick 3: Invalid move"; a python_error is not caught and
      // passes through unchanged.
      throw nb::value_error((where + e.what()).c_str());
    }
    ++index;
  }
  return game;
}

// Everything a Game shows, compared: two games are equal when no query tells
// them apart (the history included, so transpositions differ).
bool games_equal(const Game& a, const Game& b) {
  const auto ha = a.history();
  const auto hb = b.history();
  // The four-iterator form also compares lengths, so a history that is only the beginning of the
  // other counts as different.
  if (!std::equal(ha.begin(), ha.end(), hb.begin(), hb.end())) return false;
  if (a.current_player() != b.current_player() || a.players() != b.players() ||
      a.picks_in_turn() != b.picks_in_turn() || a.last_piece_size() != b.last_piece_size()) {
    return false;
  }
  if (!boards_equal(a.board(), b.board()) || a.legal_tiles() != b.legal_tiles()) return false;
  // At the start of a turn nothing has narrowed the candidates, so they are taken to follow from
  // the board and player already found equal. After a pick they are compared directly.
  return a.picks_in_turn() == 0 || a.tile_moves() == b.tile_moves();
}

// The pickled form of a game is its history; a game whose turns were ended
// early with an explicit piece position cannot be rebuilt from it and is
// refused rather than pickled as a different game.
nb::list game_state(const Game& game) {
  nb::list pairs;
  for (const auto& move : game.history()) pairs.append(nb::make_tuple(move.player, move.cell));
  // The replay applies the history without piece positions, just as unpickling will. Say player 0
  // ended the first turn after one cell with the single square: replayed, larger pieces still fit,
  // so player 0 stays to move. If a pick by player 1 follows, the player test in the loop fails;
  // if none does, games_equal finds a different current player.
  Game replayed;
  bool same = true;
  for (const auto& move : game.history()) {
    if (replayed.current_player() != std::optional<std::uint64_t>(static_cast<std::uint64_t>(move.player)) ||
        replayed.apply(static_cast<std::uint64_t>(move.cell)) != tarnex::ApplyStatus::Ok) {
      same = false;
      break;
    }
  }
  // An explicit position that led to the same game as the engine's own turn end passes both tests
  // and pickles normally.
  if (!same || !games_equal(replayed, game)) {
    nb::object error = nb::module_::import_("pickle").attr("PicklingError");
    PyErr_SetString(error.ptr(),
                    "this game had turns ended with an explicit piece position, which its history does "
                    "not record, so it cannot be pickled");
    throw nb::python_error();
  }
  return pairs;
}

// Whether NumPy imports, found out once. No C++ static guard here: importing
// NumPy lets go of the interpreter lock halfway, and a thread waiting on such
// a guard while holding the lock would never let the importing thread finish.
// The state is read and written with the interpreter lock held; two threads
// that both find it unknown both import, which the import system serialises.
bool numpy_available() {
  // The constructor of std::atomic is constexpr, so this static is initialised before any call and
  // needs no guard of its own.
  static std::atomic<int> state{0};  // 0 unknown, 1 importable, -1 not
  int known = state.load(std::memory_order_relaxed);
  if (known == 0) {
    try {
      nb::module_::import_("numpy");
      known = 1;
    } catch (const nb::python_error&) {
      // Any Python exception from the import counts as not importable, and the answer holds for
      // the rest of the process.
      known = -1;
    }
    state.store(known, std::memory_order_relaxed);
  }
  return known > 0;
}

nb::object planes_object(const Game& game) {
  if (game.over()) throw nb::value_error(tarnex::apply_message(tarnex::ApplyStatus::NoCurrentPlayer));
  if (numpy_available()) {
    // The planes go on the heap because the array uses this storage directly. The capsule is the
    // array's owner and deletes them once Python drops the last reference to it.
    auto* planes = new self_play::Planes(self_play::get_representation(game));
    nb::capsule owner(planes, [](void* p) noexcept { delete static_cast<self_play::Planes*>(p); });
    // One pointer and the shape describe all the planes, so they must lie back to back: plane a,
    // cell c is float a * 400 + c, and plane 4, cell 43 is float 1643.
    return nb::ndarray<nb::numpy, float, nb::shape<self_play::kPlaneCount, tarnex::kCellCount>>(
               planes->data()->data(), {self_play::kPlaneCount, tarnex::kCellCount}, owner)
        .cast();
  }
  const auto planes = self_play::get_representation(game);
  nb::list out;
  for (const auto& plane : planes) out.append(to_list<FloatList>(plane));
  return out;
}

std::string game_repr(const Game& game) {
  const auto history = static_cast<unsigned long>(game.history().size());
  std::string head;
  // For the start position the first line reads "tarnex.Game(player 0 to move; players 0 1 2 3; 0
  // cells picked)", with the board picture below it.
  if (const auto p = game.current_player()) {
    head = "player " + std::to_string(*p) + " to move; players " + join(to_list(game.players()));
  } else {
    head = "game over; scores " + join(to_list(game.get_score()));
  }
  return "tarnex.Game(" + head + "; " + std::to_string(history) + " cells picked)\n" +
         board_picture(game.board());
}

}  // namespace

void bind_game(nb::module_& m) {
  auto game = nb::class_<Game>(
      m, "Game",
      "A game in progress. A move is one cell: the player to move picks the cells\n"
      "of a piece one at a time; each pick narrows the candidate placements to those\n"
      "covering every cell picked this turn, and the turn passes when no candidate\n"
      "has an un-picked cell left. A player without a legal placement at the start\n"
      "of their turn is out for good; the game is over when no player is left.\n\n"
      "A Game is a plain value: copy() and copy.deepcopy() give independent games,\n"
      "== compares games by what they show, and games pickle (as their history).")
      .def(nb::init<>(), "The start position: empty board, players 0..3, player 0 to move.")
      .def_static("from_picks", &game_from_picks, nb::arg("picks"),
                  nb::sig("def from_picks(picks: collections.abc.Iterable[typing.SupportsIndex | "
                          "collections.abc.Sequence[typing.SupportsIndex]]) -> Game"),
                  "The game reached from the start position by applying `picks` in order:\n"
                  "each item is a cell or a (player, cell) pair as in `history` (the\n"
                  "player must be the one to move). Cells and players may be NumPy\n"
                  "integers, and a pair any sequence of two, so the (M, 2) history array\n"
                  "of a training record replays as it is. Raises ValueError naming the first\n"
                  "pick that fails.")
      .def_prop_ro("current_player",
                   [](const Game& g) -> std::optional<std::uint64_t> { return g.current_player(); },
                   "The player to move, or None once the game is over.")
      .def_prop_ro("players", [](const Game& g) { return to_list(g.players()); },
                   "The players still in the game, in turn order.")
      .def_prop_ro("over", &Game::over, "True when no player is left.")
      .def_prop_ro(
          "history",
          [](const Game& g) -> nb::typed<nb::list, nb::typed<nb::tuple, int, int>> {
            nb::list out;
            // The pairs have the form from_picks accepts, so this list can be replayed when no
            // turn was ended with an explicit piece position.
            for (const auto& move : g.history()) out.append(nb::make_tuple(move.player, move.cell));
            return out;
          },
          "One (player, cell) pair per successful pick, in order.")
      .def_prop_ro("last_piece_size", [](const Game& g) { return to_list(g.last_piece_size()); },
                   "Per player, the number of squares of the last piece they completed\n"
                   "(0 before their first).")
      .def_prop_ro(
          "board", [](const Game& g) { return g.board(); }, nb::rv_policy::move,
          "A snapshot copy of the board (changing it does not change the game).")
      .def("legal_tiles", [](const Game& g) { return to_list(g.legal_tiles()); },
           "The cells the player to move may pick next, ascending; empty when the\n"
           "game is over.")
      .def("apply", &apply_checked, nb::arg("cell"), nb::arg("piece") = nb::none(),
           "Picks `cell` for the player to move. With `piece` (a position in that\n"
           "player's remaining pieces) the turn ends after this pick with that piece.\n"
           "Raises ValueError(\"No current player\") on a finished game and\n"
           "ValueError(\"Invalid move\") for a cell that is not legal now, leaving the\n"
           "game unchanged; ValueError too for a cell outside 0..399 or a piece\n"
           "position beyond the list.")
      .def("score", [](const Game& g) { return to_list(g.get_score()); },
           "The four scores in player order: squares on the board minus 89, plus 15\n"
           "for placing every piece, plus 5 more if the last one was the single square.")
      .def("payoff", [](const Game& g) { return to_list<FloatList>(g.get_payoff()); },
           "The four payoffs in player order: 1.0 shared equally among the best\n"
           "scores, 0.0 for the others.")
      .def("placements", [](const Game& g) { return placements_dict(g.tile_moves()); },
           "The candidate placements of the player to move, narrowed by the picks of\n"
           "this turn, indexed by cell: {cell: {(piece_index, variant_index, offset),\n"
           "...}}. Empty when the game is over.")
      .def("planes", &planes_object,
           nb::sig("def planes(self) -> numpy.typing.NDArray[numpy.float32] | list[list[float]]"),
           "The network input of the position: five planes of 400 floats (0.0 or\n"
           "1.0), as a float32 NumPy array of shape (5, 400), or as five lists of\n"
           "400 floats when NumPy is not importable. With p the player to move, a\n"
           "square of player a is 1.0 in plane (a + 1 - p) % 4; plane 4 marks\n"
           "legal_tiles(). Raises ValueError(\"No current player\") on a finished game.")
      .def("consistency_error", &Game::consistency_error,
           "Recomputes the board's incremental state and the candidate placements:\n"
           "an empty string when they agree, else a description of the difference.")
      .def("copy", [](const Game& g) { return Game(g); }, "An independent copy.")
      .def("__copy__", [](const Game& g) { return Game(g); })
      .def("__deepcopy__", [](const Game& g, nb::handle) { return Game(g); }, nb::arg("memo"))
      .def("__repr__", &game_repr)
      .def("__eq__", [](const Game& a, const Game& b) { return games_equal(a, b); }, nb::arg("other"),
           nb::is_operator(), nb::sig("def __eq__(self, other: object, /) -> bool"),
           "Equal when every query gives the same answer (history included).")
      .def("__getstate__", &game_state,
           "The history, for pickle; refused (pickle.PicklingError) for a game\n"
           "whose turns were ended with an explicit piece position.")
      .def(
          "__setstate__",
          [](Game& self, const nb::iterable& history) { new (&self) Game(game_from_picks(history)); },
          nb::arg("state"), "Rebuilds the game from its history (see __getstate__).");
  // Equality goes by content and apply changes the content, so the identity hash inherited from
  // object would give equal games different hashes. None makes hash() raise TypeError.
  game.attr("__hash__") = nb::none();
}

}  // namespace tarnex_python
