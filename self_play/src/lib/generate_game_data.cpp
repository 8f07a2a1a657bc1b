#include "self_play/src/lib/generate_game_data.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "self_play/src/lib/arguments.hpp"
#include "self_play/src/lib/config_reader.hpp"
#include "self_play/src/lib/exception_text.hpp"
#include "self_play/src/lib/game_run.hpp"
#include "tarnex/src/internal_error.hpp"
#include "self_play/src/lib/internal_error_class.hpp"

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

namespace {

// The lowest stack address the calling thread may use before the stack's
// last quarter, at most 256 KiB, is reached; 0 when the bounds are unknown.
std::uintptr_t stack_floor() {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
    void* low = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (got != 0 || low == nullptr) return std::uintptr_t{0};
    const std::size_t reserve = std::min<std::size_t>(size / 4, std::size_t{256} << 10);
    return reinterpret_cast<std::uintptr_t>(low) + reserve;
  }();
  return floor;
}

// True when the calling thread's stack still has room for a game (and for
// whatever put and recv run on it).
bool stack_has_room() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > stack_floor();
}

// The interpreter's recursion check around one call: a put or recv that
// calls generate_game_data again nests whole games on the C stack, and ends
// with RecursionError instead of overflowing it. A game's frames are much
// larger than the interpreter's, so the check also refuses a call when the
// stack is nearly used up whatever the recursion limit.
class RecursionGuard {
 public:
  RecursionGuard() : entered_(Py_EnterRecursiveCall(" in generate_game_data") == 0) {
    if (entered_ && !stack_has_room()) {
      Py_LeaveRecursiveCall();
      entered_ = false;
      PyErr_SetString(PyExc_RecursionError,
                      "maximum recursion depth exceeded in generate_game_data (the C stack is nearly full)");
    }
  }
  ~RecursionGuard() {
    if (entered_ && !thread_is_being_ended()) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace

PyObject* generate_game_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const RecursionGuard guard;
  if (!guard.entered()) return nullptr;
  try {
    std::optional<PreparedCall> call = prepare_call(args, nargs, kwnames);
    if (!call) return nullptr;
    PyObject* result = run_game(call->config, call->inference_queue.get(), call->pipe.get(), call->id);
    if (result == nullptr && !PyErr_Occurred()) {
      raise_internal_error("the game returned neither a result nor an error");
    }
    return result;
  } catch (...) {
    // Not a C++ exception: the forced unwind by which the interpreter ends
    // this thread (a daemon thread at exit). Let it through.
    if (!std::current_exception()) throw;
    return set_python_error_from_current_exception();
  }
}

}  // namespace self_play
