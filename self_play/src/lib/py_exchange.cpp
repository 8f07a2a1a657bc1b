#include "self_play/src/lib/py_exchange.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "tarnex/src/internal_error.hpp"
#include "self_play/src/lib/py_error.hpp"

namespace self_play {

namespace {

// Interned attribute names, made once per process.
PyObject* interned(const char* name, PyObject*& slot) {
  if (!slot) slot = PyUnicode_InternFromString(name);
  return slot;
}
PyObject* put_name() {
  static PyObject* slot = nullptr;
  return interned("put", slot);
}
PyObject* recv_name() {
  static PyObject* slot = nullptr;
  return interned("recv", slot);
}

PyRef must(PyObject* obj, const char* what) {
  if (!obj) {
    PyErr_Clear();
    throw tarnex::InternalError(std::string("cannot create ") + what);
  }
  return PyRef::steal(obj);
}

// Stores one converted element.
inline void store(float value, float* out, std::size_t capacity, std::size_t& count) {
  if (count < capacity) out[count] = value;
  ++count;
}

// Elements read between two checks for signals in a long read through the
// iterator protocol (whose elements may come from C code that never runs
// the interpreter's own checks; lists and tuples are as long as the memory
// they fill, and a __float__ written in Python checks for itself).
constexpr std::size_t kSignalCheckElements = 1 << 14;

// Checks for signals every kSignalCheckElements elements; false with the
// handler's exception set when one raised.
inline bool signals_allow(std::size_t count) {
  return count % kSignalCheckElements != 0 || PyErr_CheckSignals() == 0;
}

// The float conversion of one element, narrowed to 32 bits. Returns false
// with a Python exception set on failure.
inline bool convert(PyObject* item, float& value) {
  if (PyFloat_CheckExact(item)) {
    value = static_cast<float>(PyFloat_AS_DOUBLE(item));
    return true;
  }
  const double d = PyFloat_AsDouble(item);
  if (d == -1.0 && PyErr_Occurred()) return false;
  value = static_cast<float>(d);
  return true;
}

// True for the types whose iteration yields exactly their buffer's elements.
bool is_plain_array_type(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (PyMemoryView_Check(obj) && type == &PyMemoryView_Type) return true;
  const char* name = type->tp_name;
  return std::strcmp(name, "numpy.ndarray") == 0 || std::strcmp(name, "array.array") == 0;
}

enum class BufferRead { Done, NotApplicable };

// Reads a one-dimensional native float32/float64 buffer; NotApplicable when
// the object is not one (nothing has happened then, no exception is set).
BufferRead read_buffer(PyObject* obj, float* out, std::size_t capacity, std::size_t& count, std::size_t limit) {
  if (!is_plain_array_type(obj) || !PyObject_CheckBuffer(obj)) return BufferRead::NotApplicable;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return BufferRead::NotApplicable;
  }
  const char* format = view.format ? view.format : "B";
  // Native order (little-endian host). A memoryview iterates only the plain
  // native forms ("f", "@f"); with "=" or "<" its iteration raises, so its
  // buffer is not read either.
  if (*format == '@' || ((*format == '=' || *format == '<') && !PyMemoryView_Check(obj))) ++format;
  const bool is_f32 = std::strcmp(format, "f") == 0 && view.itemsize == 4;
  const bool is_f64 = std::strcmp(format, "d") == 0 && view.itemsize == 8;
  if (view.ndim != 1 || !(is_f32 || is_f64)) {
    PyBuffer_Release(&view);
    return BufferRead::NotApplicable;
  }
  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
  const char* base = static_cast<const char*>(view.buf);
  const std::size_t kept = std::min(static_cast<std::size_t>(n), capacity);
  if (is_f32) {
    if (stride == 4) {
      std::memcpy(out, base, kept * sizeof(float));
    } else {
      for (std::size_t i = 0; i < kept; ++i) std::memcpy(&out[i], base + static_cast<Py_ssize_t>(i) * stride, 4);
    }
    // Element-wise conversion goes through a double, which quiets signalling
    // NaNs; do the same so both paths give identical bits.
    for (std::size_t i = 0; i < kept; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &out[i], 4);
      if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0) {
        bits |= 0x00400000u;
        std::memcpy(&out[i], &bits, 4);
      }
    }
  } else {
    for (std::size_t i = 0; i < kept; ++i) {
      double d;
      std::memcpy(&d, base + static_cast<Py_ssize_t>(i) * stride, 8);
      out[i] = static_cast<float>(d);
    }
  }
  count = std::min(static_cast<std::size_t>(n), limit);
  PyBuffer_Release(&view);
  return BufferRead::Done;
}

}  // namespace

ReadStatus read_float_sequence(PyObject* obj, float* out, std::size_t capacity, std::size_t& count,
                               std::size_t limit) {
  count = 0;
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return ReadStatus::failed;
  }
  if (PyList_CheckExact(obj)) {
    // The list may change under a __float__ of an element: re-read the size.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj) && count < limit; ++i) {
      PyObject* item = PyList_GET_ITEM(obj, i);
      float value;
      if (PyFloat_CheckExact(item)) {
        value = static_cast<float>(PyFloat_AS_DOUBLE(item));
      } else {
        PyRef hold = PyRef::borrow(item);
        if (!convert(item, value)) return ReadStatus::failed;
      }
      store(value, out, capacity, count);
    }
    return ReadStatus::ok;
  }
  if (PyTuple_CheckExact(obj)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n && count < limit; ++i) {
      float value;
      if (!convert(PyTuple_GET_ITEM(obj, i), value)) return ReadStatus::failed;
      store(value, out, capacity, count);
    }
    return ReadStatus::ok;
  }
  if (!PySequence_Check(obj)) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
    const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
    if (!name) {
      PyErr_Clear();
      name = Py_TYPE(obj)->tp_name;
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", name);
    return ReadStatus::failed;
  }
  if (read_buffer(obj, out, capacity, count, limit) == BufferRead::Done) return ReadStatus::ok;
  // The length only sizes the array; a failure to report it is ignored.
  if (PyObject_Size(obj) < 0) PyErr_Clear();
  PyRef iter = PyRef::steal(PyObject_GetIter(obj));
  if (!iter) return ReadStatus::failed;
  while (count < limit) {
    PyRef item = PyRef::steal(PyIter_Next(iter.get()));
    if (!item) return PyErr_Occurred() ? ReadStatus::failed : ReadStatus::ok;
    float value;
    if (!convert(item.get(), value)) return ReadStatus::failed;
    store(value, out, capacity, count);
    if (!signals_allow(count)) return ReadStatus::interrupted;
  }
  return ReadStatus::ok;
}

PyExchange::PyExchange(PyObject* inference_queue, PyObject* pipe, std::int32_t id)
    : queue_(PyRef::borrow(inference_queue)),
      pipe_(PyRef::borrow(pipe)),
      id_(must(PyLong_FromLong(id), "the request id")) {
  for (int k = 0; k < kSharedCopies; ++k) {
    zeros_[k] = must(PyFloat_FromDouble(0.0), "the float 0.0");
    ones_[k] = must(PyFloat_FromDouble(1.0), "the float 1.0");
  }
  if (!put_name() || !recv_name()) {
    PyErr_Clear();
    throw tarnex::InternalError("cannot create the method names");
  }
}

PyObject* PyExchange::build_request(const Planes& planes) const {
  PyRef list = PyRef::steal(PyList_New(kPlaneCount));
  if (!list) return nullptr;
  // shared[v][k]: copy k of the float v (0.0 or 1.0); uses[v][k] counts the
  // references handed out, added to the objects in one step at the end.
  PyObject* shared[2][kSharedCopies];
  Py_ssize_t uses[2][kSharedCopies] = {};
  for (int k = 0; k < kSharedCopies; ++k) {
    shared[0][k] = zeros_[static_cast<std::size_t>(k)].get();
    shared[1][k] = ones_[static_cast<std::size_t>(k)].get();
  }
  bool complete = true;
  Py_ssize_t filled = 0;  // planes whose entries are all set
  for (int j = 0; j < kPlaneCount && complete; ++j) {
    PyObject* plane = PyList_New(tarnex::kCellCount);
    if (!plane) {
      complete = false;
      break;
    }
    PyList_SET_ITEM(list.get(), j, plane);
    ++filled;
    PyObject** items = reinterpret_cast<PyListObject*>(plane)->ob_item;
    const Plane& values = planes[static_cast<std::size_t>(j)];
    static_assert(tarnex::kCellCount % kSharedCopies == 0);
    for (int base = 0; base < tarnex::kCellCount; base += kSharedCopies) {
      for (int k = 0; k < kSharedCopies; ++k) {
        const bool v = values[static_cast<std::size_t>(base + k)] != 0.0f;
        items[base + k] = v ? shared[1][k] : shared[0][k];
        uses[1][k] += v;
      }
    }
  }
  // Hand out the references counted so far (the lists own them now, complete
  // or not, and release them when freed).
  for (int k = 0; k < kSharedCopies; ++k) uses[0][k] = filled * (tarnex::kCellCount / kSharedCopies) - uses[1][k];
  for (int v = 0; v < 2; ++v) {
    for (int k = 0; k < kSharedCopies; ++k) {
#ifdef Py_REF_DEBUG
      for (Py_ssize_t n = 0; n < uses[v][k]; ++n) Py_INCREF(shared[v][k]);
#else
      Py_SET_REFCNT(shared[v][k], Py_REFCNT(shared[v][k]) + uses[v][k]);
#endif
    }
  }
  if (!complete) return nullptr;
  PyObject* request = PyTuple_New(2);
  if (!request) return nullptr;
  PyTuple_SET_ITEM(request, 0, Py_NewRef(id_.get()));
  PyTuple_SET_ITEM(request, 1, list.release());
  return request;
}

namespace {

// reply[index] as a new reference, or null with a Python exception set.
PyObject* reply_item(PyObject* reply, Py_ssize_t index) {
  if ((PyTuple_CheckExact(reply) && PyTuple_GET_SIZE(reply) > index)) {
    return Py_NewRef(PyTuple_GET_ITEM(reply, index));
  }
  if ((PyList_CheckExact(reply) && PyList_GET_SIZE(reply) > index)) {
    return Py_NewRef(PyList_GET_ITEM(reply, index));
  }
  PyRef key = PyRef::steal(PyLong_FromSsize_t(index));
  if (!key) return nullptr;
  return PyObject_GetItem(reply, key.get());
}

}  // namespace

std::optional<EvalError> PyExchange::infer(const Planes& planes, std::uint8_t, NetworkReply& reply) {
  {
    PyRef request = PyRef::steal(build_request(planes));
    if (!request) return fetch_eval_error();
    PyRef put_result = PyRef::steal(PyObject_CallMethodOneArg(queue_.get(), put_name(), request.get()));
    if (!put_result) return fetch_eval_error();
  }
  PyRef answer = PyRef::steal(PyObject_CallMethodNoArgs(pipe_.get(), recv_name()));
  if (!answer) return fetch_eval_error();

  PyRef logits = PyRef::steal(reply_item(answer.get(), 0));
  if (!logits) return fetch_eval_error();
  // One element past the most logits allowed is enough to refuse them.
  ReadStatus status = read_float_sequence(logits.get(), reply.logits.data(), reply.logits.size(),
                                          reply.logit_count, kMaxLogits + 1);
  if (status != ReadStatus::ok) return fetch_eval_error(status == ReadStatus::interrupted);
  PyRef values = PyRef::steal(reply_item(answer.get(), 1));
  if (!values) return fetch_eval_error();
  status = read_float_sequence(values.get(), reply.values.data(), reply.values.size(), reply.value_count);
  if (status != ReadStatus::ok) return fetch_eval_error(status == ReadStatus::interrupted);
  return std::nullopt;
}

}  // namespace self_play
