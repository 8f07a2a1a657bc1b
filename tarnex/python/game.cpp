// Game: picks, turn order, scores and payoff, the candidate placements and
// the network input planes of the position.
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "binding.hpp"
#include "planes.hpp"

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

template <class Typed = IntList>
Typed to_list(const auto& values) {
  nb::list out;
  for (auto v : values) out.append(v);
  return out;
}

// Picks `cell` for the player to move after checking every argument; raises
// ValueError with the engine's message when the rules refuse the pick.
void apply_checked(Game& game, const nb::int_& cell, const std::optional<nb::int_>& piece) {
  const auto c = cell_arg(cell);
  const auto player = game.current_player();
  if (!player) throw nb::value_error(tarnex::apply_message(tarnex::ApplyStatus::NoCurrentPlayer));
  std::optional<std::uint64_t> position;
  if (piece) {
    const auto count = static_cast<std::uint64_t>(game.board().piece_count(static_cast<unsigned>(*player)));
    position = index_arg(*piece, count, "piece position");
  }
  const auto status = game.apply(c, position);
  if (status != tarnex::ApplyStatus::Ok) throw nb::value_error(tarnex::apply_message(status));
}

// Replays picks given as cells or as (player, cell) pairs from the start position.
Game game_from_picks(const nb::iterable& picks) {
  Game game;
  std::size_t index = 0;
  for (nb::handle item : picks) {
    const std::string where = "pick " + std::to_string(index) + ": ";
    nb::object cell = nb::borrow(item);
    if (!PyLong_Check(item.ptr())) {
      if (!nb::isinstance<nb::tuple>(item) || nb::len(item) != 2) {
        throw nb::type_error((where + "expected a cell or a (player, cell) pair, got " +
                              nb::repr(item).c_str())
                                 .c_str());
      }
      nb::object player = item[0];
      cell = item[1];
      if (!PyLong_Check(player.ptr()) || !PyLong_Check(cell.ptr())) {
        throw nb::type_error((where + "a (player, cell) pair holds two ints").c_str());
      }
      const auto current = game.current_player();
      const auto p = player_arg(nb::borrow<nb::int_>(player));
      if (current && *current != p) {
        throw nb::value_error((where + "player " + std::to_string(p) +
                               " is not to move (player " + std::to_string(*current) + " is)")
                                  .c_str());
      }
    }
    try {
      apply_checked(game, nb::borrow<nb::int_>(cell), std::nullopt);
    } catch (const nb::builtin_exception& e) {
      throw nb::value_error((where + e.what()).c_str());
    }
    ++index;
  }
  return game;
}

bool numpy_available() {
  static const bool available = [] {
    try {
      nb::module_::import_("numpy");
      return true;
    } catch (const nb::python_error&) {
      return false;
    }
  }();
  return available;
}

nb::object planes_object(const Game& game) {
  if (game.over()) throw nb::value_error(tarnex::apply_message(tarnex::ApplyStatus::NoCurrentPlayer));
  if (numpy_available()) {
    auto* planes = new self_play::Planes(self_play::get_representation(game));
    nb::capsule owner(planes, [](void* p) noexcept { delete static_cast<self_play::Planes*>(p); });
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
  nb::class_<Game>(
      m, "Game",
      "A game in progress. A move is one cell: the player to move picks the cells\n"
      "of a piece one at a time; each pick narrows the candidate placements to those\n"
      "covering every cell picked this turn, and the turn passes when no candidate\n"
      "has an un-picked cell left. A player without a legal placement at the start\n"
      "of their turn is out for good; the game is over when no player is left.\n\n"
      "A Game is a plain value: copy() and copy.deepcopy() give independent games.")
      .def(nb::init<>(), "The start position: empty board, players 0..3, player 0 to move.")
      .def_static("from_picks", &game_from_picks, nb::arg("picks"),
                  nb::sig("def from_picks(picks: collections.abc.Iterable[int | tuple[int, int]]) -> Game"),
                  "The game reached from the start position by applying `picks` in order:\n"
                  "each item is a cell or a (player, cell) pair as in `history` (the\n"
                  "player must be the one to move). Raises ValueError naming the first\n"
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
      .def("__repr__", &game_repr);
}

}  // namespace tarnex_python
