/*
 * Moves the pending Python exception into an EvalError and renders it on demand as one line of
 * text. Fetching transfers type, value and traceback out of the interpreter into owned references;
 * debug_text later builds the line from them through the append helpers, which escape line breaks
 * and replace what they cannot print. Both steps call the Python C API, so the interpreter lock
 * must be held.
 */
#include "eval_error.hpp"

#include <frameobject.h>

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
  // repr can run Python code that raises, and a string with lone surrogates has no UTF-8 form.
  // Both cases fall through to the clear below, so no formatting exception stays set.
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
  // A null string ends up as "?", just like one that cannot be converted.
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
  // tb_next leads from the outermost frame towards the one that raised, with " | " between
  // entries.
  for (auto* tb = reinterpret_cast<PyTracebackObject*>(tb_object); tb; tb = tb->tb_next) {
    if (!first) out += " | ";
    first = false;
    // PyFrame_GetCode returns a new reference, so it is stolen here and released after each frame.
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

EvalError EvalError::fetch_python_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Normalizing does not attach the traceback to the exception instance, so that is done
  // separately.
  if (value && traceback) PyException_SetTraceback(value, traceback);
  EvalError error;
  error.type_ = PyRef::steal(type);
  error.value_ = PyRef::steal(value);
  error.traceback_ = PyRef::steal(traceback);
  return error;
}

std::string EvalError::debug_text() const {
  if (!type_) return message_;
  // Keep any exception the caller has set out of the way of repr().
  PyObject *saved_type = nullptr, *saved_value = nullptr, *saved_tb = nullptr;
  // Fetching also clears the error indicator, which must not be set while repr runs; the restore
  // at the end hands the three references back.
  PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
  std::string out;
  append_repr(out, type_.get());
  out += ": ";
  if (value_) {
    append_repr(out, value_.get());
  } else {
    out += "None";
  }
  out += "; traceback: ";
  append_traceback(out, traceback_.get());
  PyErr_Restore(saved_type, saved_value, saved_tb);
  return out;
}

}  // namespace self_play
