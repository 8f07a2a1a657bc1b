// A second function with the binding of generate_game_data but a body that
// returns what the binding produced instead of playing: tests reach it via
// ctypes through the exported C symbol below (it is no module attribute).
#define PY_SSIZE_T_CLEAN
#include <Python.h>


#include <exception>
#include <optional>

#include "self_play/src/lib/generate_game_data.hpp"
#include "self_play/src/lib/internal_error_class.hpp"

namespace self_play {
namespace {

// Returns (id, (sims_per_move, sample_moves, c_base, c_init,
// dirichlet_alpha, exploration_fraction), config, inference_queue, pipe).
PyObject* bound_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    std::optional<PreparedCall> call = prepare_call(args, nargs, kwnames);
    if (!call) return nullptr;
    const Config& c = call->config;
    return Py_BuildValue("(i(KKdddd)OOO)", call->id, static_cast<unsigned long long>(c.sims_per_move),
                         static_cast<unsigned long long>(c.sample_moves), static_cast<double>(c.c_base),
                         static_cast<double>(c.c_init), static_cast<double>(c.dirichlet_alpha),
                         static_cast<double>(c.exploration_fraction), call->config_object.get(),
                         call->inference_queue.get(), call->pipe.get());
  } catch (...) {
    // The forced unwind of a thread the interpreter ends passes through.
    if (!std::current_exception()) throw;
    return set_python_error_from_current_exception();
  }
}

PyMethodDef bound_values_def = {
    "generate_game_data",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bound_values)),
    METH_FASTCALL | METH_KEYWORDS,
    kGenerateGameDataDoc,
};

}  // namespace
}  // namespace self_play

// A new reference to the probe function, or nullptr with an exception set.
// Needs the interpreter lock (ctypes.PyDLL holds it).
extern "C" Py_EXPORTED_SYMBOL PyObject* tarnex_self_play_binding_probe() {
  return PyCFunction_NewEx(&self_play::bound_values_def, nullptr, nullptr);
}
