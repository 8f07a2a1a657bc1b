#include "generate_game_data.hpp"

#include <string>
#include <utility>
#include <variant>

#include "arguments.hpp"
#include "config_reader.hpp"
#include "exception_text.hpp"
#include "game_run.hpp"
#include "internal_error.hpp"
#include "internal_error_class.hpp"

namespace self_play {

const char kGenerateGameDataDoc[] =
    "generate_game_data(id, config, inference_queue, pipe)\n"
    "--\n"
    "\n"
    "Plays one self-play game, evaluating positions with the network behind\n"
    "inference_queue (put) and pipe (recv), and returns its training record\n"
    "(history, policies, payoff). config carries the search settings as\n"
    "attributes; id is sent with every request.";

std::optional<PreparedCall> prepare_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::optional<BoundArguments> bound = bind_arguments(args, PyVectorcall_NARGS(nargs), kwnames);
  if (!bound) return std::nullopt;
  const std::optional<std::int32_t> id = convert_id(bound->id);
  if (!id) return std::nullopt;

  PreparedCall call{*id, Config{}, PyRef::borrow(bound->config), PyRef::borrow(bound->inference_queue),
                    PyRef::borrow(bound->pipe)};
  std::variant<Config, PyRef> read = read_config(call.config_object.get());
  if (PyRef* error = std::get_if<PyRef>(&read)) {
    const std::string description = describe_exception(error->get());
    error->reset();
    throw tarnex::InternalError(kConfigReadFailure + description);
  }
  call.config = std::get<Config>(read);
  return call;
}

PyObject* generate_game_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    std::optional<PreparedCall> call = prepare_call(args, nargs, kwnames);
    if (!call) return nullptr;
    PyObject* result = run_game(call->config, call->inference_queue.get(), call->pipe.get(), call->id);
    if (result == nullptr && !PyErr_Occurred()) {
      raise_internal_error("the game returned neither a result nor an error");
    }
    return result;
  } catch (...) {
    return set_python_error_from_current_exception();
  }
}

}  // namespace self_play
