#pragma once
// The body of generate_game_data once the arguments are bound: plays one
// game and converts its outcome into Python objects.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "self_play/src/simulation/config.hpp"

namespace self_play {

// Plays one game with the interpreter lock held. Returns a new reference to
// the (history, policies, payoff) tuple, or nullptr with a Python exception
// set (an `Exception` for the game's error text). Broken invariants escape as
// tarnex::InternalError, and an exception that ends the game unchanged
// (KeyboardInterrupt from put, recv or a signal handler, ...) as
// GameStopped, for set_python_error_from_current_exception to raise.
PyObject* run_game(const Config& config, PyObject* inference_queue, PyObject* pipe, std::int32_t id);

}  // namespace self_play
