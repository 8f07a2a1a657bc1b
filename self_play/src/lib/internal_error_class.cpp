#include "self_play/src/lib/internal_error_class.hpp"

#include <exception>
#include <new>

#include "tarnex/src/internal_error.hpp"
#include "self_play/src/lib/py_error.hpp"

namespace self_play {

namespace {

constexpr const char* kClassName = "tarnex_self_play.InternalError";
constexpr const char* kClassDoc =
    "A broken invariant inside generate_game_data stopped the call. The single\n"
    "argument is the message. Derived from BaseException, so that an\n"
    "`except Exception` clause does not catch it.";

}  // namespace

PyObject* internal_error_class() {
  // Kept for the life of the process: the module supports one interpreter.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc(kClassName, kClassDoc, PyExc_BaseException, nullptr);
  }
  return cls;
}

void raise_internal_error(std::string_view message) {
  PyObject* cls = internal_error_class();
  if (cls == nullptr) return;
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
}

PyObject* set_python_error_from_current_exception() noexcept {
  // Whatever Python error may be pending is superseded by this failure.
  PyErr_Clear();
  try {
    throw;
  } catch (const GameStopped& stopped) {
    // Raise again what stopped the game, unchanged.
    if (!restore_python_error(stopped.error())) raise_internal_error(stopped.error().debug_text());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const tarnex::InternalError& e) {
    raise_internal_error(e.what());
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown C++ exception");
  }
  return nullptr;
}

}  // namespace self_play
