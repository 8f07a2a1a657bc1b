#include "self_play/src/lib/py_error.hpp"

#include <frameobject.h>

#include <memory>
#include <string>

namespace self_play {

namespace {

// Appends `text` with line breaks escaped, so the result stays one line.
void append_one_line(std::string& out, const char* text, Py_ssize_t size) {
  for (Py_ssize_t i = 0; i < size; ++i) {
    const char ch = text[i];
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      out += ch;
    }
  }
}

// Appends repr(obj), or a placeholder when repr itself fails.
void append_repr(std::string& out, PyObject* obj) {
  PyRef repr = PyRef::steal(PyObject_Repr(obj));
  if (repr) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(repr.get(), &size);
    if (text) {
      append_one_line(out, text, size);
      return;
    }
  }
  PyErr_Clear();
  out += "<unprintable object>";
}

void append_utf8(std::string& out, PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = str ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
  if (text) {
    append_one_line(out, text, size);
  } else {
    PyErr_Clear();
    out += "?";
  }
}

void append_traceback(std::string& out, PyObject* tb_object) {
  if (!tb_object || !PyTraceBack_Check(tb_object)) {
    out += "none";
    return;
  }
  bool first = true;
  for (auto* tb = reinterpret_cast<PyTracebackObject*>(tb_object); tb; tb = tb->tb_next) {
    if (!first) out += " | ";
    first = false;
    PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(tb->tb_frame)));
    auto* co = reinterpret_cast<PyCodeObject*>(code.get());
    out += "File \"";
    append_utf8(out, co ? co->co_filename : nullptr);
    out += "\", line ";
    // tb_lineno is filled in lazily; ask the code object for the line of tb_lasti.
    const int line = tb->tb_lineno >= 0 ? tb->tb_lineno
                     : co             ? PyCode_Addr2Line(co, tb->tb_lasti)
                                      : -1;
    out += std::to_string(line);
    out += ", in ";
    append_utf8(out, co ? co->co_name : nullptr);
  }
}

}  // namespace

// The exception an error was made from. Released with the last copy of the
// error, from whichever thread that happens on: the references are dropped
// with the interpreter lock taken for the purpose.
class PyErrorOrigin final : public ErrorOrigin {
 public:
  PyErrorOrigin(PyObject* type, PyObject* value, PyObject* traceback)
      : type_(type), value_(value), traceback_(traceback) {}
  ~PyErrorOrigin() override {
    if (thread_is_being_ended()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
    PyGILState_Release(state);
  }
  PyErrorOrigin(const PyErrorOrigin&) = delete;
  PyErrorOrigin& operator=(const PyErrorOrigin&) = delete;

  // Sets the exception again (new references). Needs the interpreter lock.
  void restore() const {
    PyErr_Restore(Py_XNewRef(type_), Py_XNewRef(value_), Py_XNewRef(traceback_));
  }
  PyObject* type() const { return type_; }
  PyObject* value() const { return value_; }
  PyObject* traceback() const { return traceback_; }

 private:
  PyObject* type_;
  PyObject* value_;
  PyObject* traceback_;
};

namespace {

std::string debug_text(const PyErrorOrigin& origin) {
  if (!origin.type()) return "<no exception>";
  // Keep any exception the caller has set out of the way of repr().
  PyObject *saved_type = nullptr, *saved_value = nullptr, *saved_tb = nullptr;
  PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
  std::string out;
  append_repr(out, origin.type());
  out += ": ";
  if (origin.value()) {
    append_repr(out, origin.value());
  } else {
    out += "None";
  }
  out += "; traceback: ";
  append_traceback(out, origin.traceback());
  PyErr_Restore(saved_type, saved_value, saved_tb);
  return out;
}

}  // namespace

EvalError fetch_eval_error(bool always_stop) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  const bool stop = always_stop || !type || !PyErr_GivenExceptionMatches(type, PyExc_Exception);
  std::shared_ptr<const PyErrorOrigin> origin;
  try {
    origin = std::make_shared<const PyErrorOrigin>(type, value, traceback);
  } catch (...) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    throw;
  }
  std::string text = debug_text(*origin);
  return EvalError(std::move(text), stop ? EvalError::Kind::stop : EvalError::Kind::failure, std::move(origin));
}

bool restore_python_error(const EvalError& error) {
  const auto* origin = dynamic_cast<const PyErrorOrigin*>(error.origin());
  if (!origin || !origin->type()) return false;
  origin->restore();
  return true;
}

}  // namespace self_play
