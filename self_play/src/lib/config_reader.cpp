#include "self_play/src/lib/config_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace self_play {

namespace {

constexpr std::size_t kFieldCount = kConfigFieldNames.size();

// The interned attribute names, made on the first read and kept for the
// life of the process. Returns nullptr with a Python exception set if they
// cannot be made.
PyObject* const* attribute_names() {
  static PyObject* names[kFieldCount] = {};
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (names[i] == nullptr) {
      names[i] = PyUnicode_InternFromString(kConfigFieldNames[i]);
      if (names[i] == nullptr) return nullptr;
    }
  }
  return names;
}

// Takes the pending Python exception as an instance carrying its traceback.
PyRef fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

// A Python int (or subclass) directly, anything else through __index__.
std::optional<std::uint64_t> to_u64(PyObject* value) {
  PyRef index;
  if (!PyLong_Check(value)) {
    index = PyRef::steal(PyNumber_Index(value));
    if (!index) return std::nullopt;
    value = index.get();
  }
  const unsigned long long result = PyLong_AsUnsignedLongLong(value);
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(result);
}

// An exact float directly, anything else through the float conversion.
std::optional<float> to_f32(PyObject* value) {
  double d;
  if (PyFloat_CheckExact(value)) {
    d = PyFloat_AS_DOUBLE(value);
  } else {
    d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
  }
  return narrow_to_float(d);
}

// The failed-field TypeError for `field`, caused by the pending exception.
PyRef failed_field_error(std::size_t field) {
  PyRef cause = fetch_exception();
  PyRef text = PyRef::steal(PyUnicode_FromFormat("failed to extract field Config.%s", kConfigFieldNames[field]));
  PyRef error = text ? PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, text.get())) : PyRef();
  if (!error) return fetch_exception();
  PyException_SetCause(error.get(), cause.release());  // steals the cause
  return error;
}

// Reads one field into `out`; returns the exception on failure.
template <class T, class Convert>
std::optional<PyRef> read_field(PyObject* obj, PyObject* const* names, std::size_t field, T& out, Convert convert) {
  PyRef value = PyRef::steal(PyObject_GetAttr(obj, names[field]));
  if (!value) return fetch_exception();
  const std::optional<T> converted = convert(value.get());
  if (!converted) return failed_field_error(field);
  out = *converted;
  return std::nullopt;
}

}  // namespace

float narrow_to_float(double value) {
  // FLT_MAX plus half its ulp: from here on rounding to nearest (ties to
  // even) gives infinity; between FLT_MAX and here it gives FLT_MAX.
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (value >= kRoundsToInfinity) return kInfinity;
  if (value <= -kRoundsToInfinity) return -kInfinity;
  if (value > kMax) return kMax;
  if (value < -kMax) return -kMax;
  return static_cast<float>(value);
}

std::variant<Config, PyRef> read_config(PyObject* obj) {
  PyObject* const* names = attribute_names();
  if (names == nullptr) return fetch_exception();
  Config config;
  std::optional<PyRef> error;
  for_each_config_field([&](std::size_t index, const auto& field) {
    auto& member = config.*field.member;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::uint64_t>) {
      error = read_field(obj, names, index, member, to_u64);
    } else {
      static_assert(std::is_same_v<std::remove_cvref_t<decltype(member)>, float>);
      error = read_field(obj, names, index, member, to_f32);
    }
    return !error;
  });
  if (error) return std::move(*error);
  return config;
}

}  // namespace self_play
