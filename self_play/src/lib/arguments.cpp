/*
 * Sorts the values of a vector call into one slot per parameter and narrows the id to 32 bits.
 * Positional values fill the slots from the left, keywords fill the others by name, and a slot
 * still null at the end counts as missing. A failure returns nullopt with a Python exception
 * pending, which the caller has to pass on.
 */
#include "self_play/src/lib/arguments.hpp"

#include <limits>
#include <string>

namespace self_play {

namespace {

// The parameter a keyword names, or -1. Keywords that are not strings name none.
int parameter_index(PyObject* keyword) {
  if (!PyUnicode_Check(keyword)) return -1;
  for (int i = 0; i < kParameterCount; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, kParameterNames[i]) == 0) return i;
  }
  return -1;
}

// "... missing 2 required positional arguments: 'inference_queue' and 'pipe'"
void raise_missing(PyObject* const (&slots)[kParameterCount]) {
  int missing[kParameterCount];
  int count = 0;
  for (int i = 0; i < kParameterCount; ++i) {
    if (slots[i] == nullptr) missing[count++] = i;
  }
  std::string message = std::string(kFunctionName) + "() missing " + std::to_string(count) +
                        " required positional " + (count == 1 ? "argument" : "arguments") + ": ";
  // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'", with a comma before the "and" as
  // well.
  for (int k = 0; k < count; ++k) {
    if (k != 0) {
      if (count > 2) message += ',';
      message += (k == count - 1) ? " and " : " ";
    }
    message += '\'';
    message += kParameterNames[missing[k]];
    message += '\'';
  }
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

// Replaces the pending exception, when it is exactly a TypeError, by a new
// TypeError "argument '<name>': <old text>" that takes over the old cause.
void prefix_type_error(const char* parameter) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The match above also accepts subclasses of TypeError; those go back unchanged, and
  // PyErr_Restore takes over all three references.
  if (type != PyExc_TypeError || value == nullptr) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_XDECREF(traceback);
  PyObject* text = PyUnicode_FromFormat("argument '%s': %S", parameter, value);
  // A new reference, taken before value is released, so the cause outlives the old exception.
  PyObject* cause = PyException_GetCause(value);
  Py_DECREF(value);
  Py_DECREF(type);
  PyObject* replacement = text ? PyObject_CallOneArg(PyExc_TypeError, text) : nullptr;
  Py_XDECREF(text);
  // Building the text or the exception failed and left its own exception pending; only the cause
  // is still owned here.
  if (replacement == nullptr) {
    Py_XDECREF(cause);
    return;
  }
  PyException_SetCause(replacement, cause);  // steals cause (may be null)
  PyErr_SetObject(PyExc_TypeError, replacement);
  // PyErr_SetObject holds its own reference, so this one is dropped.
  Py_DECREF(replacement);
}

}  // namespace

std::optional<BoundArguments> bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > kParameterCount) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd were given", kFunctionName,
                 kParameterCount, nargs);
    return std::nullopt;
  }
  PyObject* slots[kParameterCount] = {};
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];

  const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const int index = parameter_index(keyword);
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", kFunctionName, keyword);
      return std::nullopt;
    }
    // The slot may have been filled by position or by an earlier keyword.
    if (slots[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", kFunctionName,
                   kParameterNames[index]);
      return std::nullopt;
    }
    // Keyword values follow the positional ones: with nargs 2, the second keyword (k = 1) has its
    // value in args[3].
    slots[index] = args[nargs + k];
  }

  for (PyObject* slot : slots) {
    if (slot == nullptr) {
      raise_missing(slots);
      return std::nullopt;
    }
  }
  return BoundArguments{slots[0], slots[1], slots[2], slots[3]};
}

std::optional<std::int32_t> convert_id(PyObject* id) {
  const long value = PyLong_AsLong(id);
  // -1 is also a valid id, so only a pending exception marks a failure.
  if (value == -1 && PyErr_Occurred()) {
    prefix_type_error(kParameterNames[0]);
    return std::nullopt;
  }
  // Where long has 64 bits, 2147483648 passes the conversion above and is refused here.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace self_play
