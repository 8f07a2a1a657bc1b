#pragma once
// An owning strong reference to a Python object: released exactly once on
// every path out of its scope. Needs the interpreter lock wherever it is
// created, copied, reset or destroyed.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

// The module writes reference counts and list slots directly, which is only
// correct while the interpreter lock serialises every thread.
#ifdef Py_GIL_DISABLED
#error "tarnex_self_play needs the interpreter lock: free-threaded CPython builds (Py_GIL_DISABLED) are not supported; build it with a standard CPython"
#endif

namespace self_play {

// True while the interpreter is being finalised and the calling thread does
// not hold the lock: a daemon thread that the interpreter ends by unwinding
// its stack. Such a thread must not touch objects any more; what it still
// holds is left to the end of the process.
inline bool thread_is_being_ended() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() && !PyGILState_Check();
#else
  return _Py_IsFinalizing() && !PyGILState_Check();
#endif
}

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Takes a new reference to a borrowed object (may be null).
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(const PyRef& o) : obj_(o.obj_) { Py_XINCREF(obj_); }
  PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept {
    std::swap(obj_, o.obj_);
    return *this;
  }
  ~PyRef() {
    if (obj_ && !thread_is_being_ended()) Py_DECREF(obj_);
  }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  void reset() { Py_CLEAR(obj_); }

 private:
  explicit PyRef(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace self_play
