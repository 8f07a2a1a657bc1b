#pragma once
// Binding the arguments of generate_game_data(id, config, inference_queue,
// pipe) from a vector call, and the conversion of `id`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

namespace self_play {

inline constexpr const char* kFunctionName = "generate_game_data";
inline constexpr int kParameterCount = 4;
inline constexpr const char* kParameterNames[kParameterCount] = {"id", "config", "inference_queue", "pipe"};

// The four arguments after binding, borrowed from the caller's vector.
struct BoundArguments {
  PyObject* id;
  PyObject* config;
  PyObject* inference_queue;
  PyObject* pipe;
};

// Binds nargs positional arguments and the keyword arguments named by
// kwnames (a tuple, or nullptr; their values follow the positional ones in
// args) to the four required positional-or-keyword parameters. Returns
// nullopt with TypeError set when binding fails. Needs the interpreter lock.
std::optional<BoundArguments> bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Converts `id` through the interpreter's integer conversion to a C long,
// then narrows it to 32 bits. Returns nullopt with the exception set: the
// conversion's TypeError prefixed with "argument 'id': ", its other
// exceptions unchanged, or OverflowError for a long outside 32 bits.
// Needs the interpreter lock.
std::optional<std::int32_t> convert_id(PyObject* id);

}  // namespace self_play
