/*
 * Plays one game and turns its outcome into Python objects. run_game keeps the exchange, line
 * output and signal check as locals for the length of play_game, then either raises the error text
 * or passes the record to to_python. That conversion empties the record's history and policies as
 * it goes, so a record can be converted only once.
 */
#include "self_play/src/lib/game_run.hpp"

#include <string>
#include <variant>

#include "self_play/src/lib/boundary_hooks.hpp"
#include "self_play/src/lib/py_exchange.hpp"
#include "self_play/src/lib/py_ref.hpp"
#include "self_play/src/simulation/game_loop.hpp"

namespace self_play {

namespace {

// The record as (history, policies, payoff), or null with a Python exception set.
PyObject* to_python(TrainingRecord& record) {
  PyRef history = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(record.history.size())));
  if (!history) return nullptr;
  for (std::size_t i = 0; i < record.history.size(); ++i) {
    const tarnex::Move& m = record.history[i];
    PyObject* pair = Py_BuildValue("(ii)", m.player, m.cell);
    if (!pair) return nullptr;
    // The list takes over the pair's reference. Slots not yet filled are null, so an early return
    // can still free the partial list.
    PyList_SET_ITEM(history.get(), static_cast<Py_ssize_t>(i), pair);
  }
  record.history = {};

  PyRef policies = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(record.policies.size())));
  if (!policies) return nullptr;
  for (std::size_t i = 0; i < record.policies.size(); ++i) {
    const auto& entry = record.policies[i];
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(entry.size()));
    if (!list) return nullptr;
    // Stored before it is filled, so policies owns it and a failed pair below frees both; list is
    // only borrowed from here on.
    PyList_SET_ITEM(policies.get(), static_cast<Py_ssize_t>(i), list);
    for (std::size_t k = 0; k < entry.size(); ++k) {
      PyObject* pair = Py_BuildValue("(id)", entry[k].cell, static_cast<double>(entry[k].fraction));
      if (!pair) return nullptr;
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), pair);
    }
  }
  record.policies = {};

  PyRef payoff = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(record.payoff.size())));
  if (!payoff) return nullptr;
  for (std::size_t p = 0; p < record.payoff.size(); ++p) {
    PyObject* value = PyFloat_FromDouble(static_cast<double>(record.payoff[p]));
    if (!value) return nullptr;
    PyList_SET_ITEM(payoff.get(), static_cast<Py_ssize_t>(p), value);
  }
  // The tuple takes its own references, which keep the lists alive when the three PyRefs release
  // theirs.
  return PyTuple_Pack(3, history.get(), policies.get(), payoff.get());
}

}  // namespace

PyObject* run_game(const Config& config, PyObject* inference_queue, PyObject* pipe, std::int32_t id) {
  PyExchange exchange(inference_queue, pipe, id);
  UnlockedStdoutLines lines;
  SignalCheck signals;
  GameOptions options;
  options.lines = &lines;
  options.progress_bar = true;
  options.stop = &signals;
  GameResult result = play_game(config, exchange, options);
  if (auto* error = std::get_if<std::string>(&result)) {
    // The quotes become part of the exception's text: abc is raised as "abc".
    const std::string message = "\"" + *error + "\"";
    PyErr_SetString(PyExc_Exception, message.c_str());
    return nullptr;
  }
  return to_python(std::get<TrainingRecord>(result));
}

}  // namespace self_play
