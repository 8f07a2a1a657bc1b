#pragma once
// The entry function generate_game_data(id, config, inference_queue, pipe):
// binding, conversion of `id`, the configuration read, then the game.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "self_play/src/simulation/config.hpp"
#include "self_play/src/lib/py_ref.hpp"

namespace self_play {

// Start of the internal-error message of a failed configuration read.
inline constexpr const char* kConfigReadFailure = "failed to read the search configuration: ";

// Everything a call holds once its arguments are bound and read.
struct PreparedCall {
  std::int32_t id;
  Config config;
  PyRef config_object;  // the three objects, held to the end of the call
  PyRef inference_queue;
  PyRef pipe;
};

// Binds and converts a vector call's arguments and reads the configuration.
// Returns nullopt with the binding's or id's exception set; throws
// tarnex::InternalError describing the read's exception if the
// configuration read fails. Needs the interpreter lock.
std::optional<PreparedCall> prepare_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The METH_FASTCALL | METH_KEYWORDS implementation of generate_game_data.
PyObject* generate_game_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Its doc text: the signature block, then the description.
extern const char kGenerateGameDataDoc[];

}  // namespace self_play
