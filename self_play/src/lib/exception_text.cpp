#include "self_play/src/lib/exception_text.hpp"

#include "self_play/src/lib/py_ref.hpp"

namespace self_play {

namespace {

// The UTF-8 text of a str into `out` (unencodable characters escaped);
// false, possibly with a Python exception set, when it cannot be produced.
bool utf8_of(PyObject* text, std::string& out) {
  if (text == nullptr || !PyUnicode_Check(text)) return false;
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
  if (!bytes) return false;
  out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

std::string class_name(PyObject* exception) {
  PyTypeObject* type = Py_TYPE(exception);
  std::string name;
  PyRef qualname = PyRef::steal(PyType_GetQualName(type));
  if (!utf8_of(qualname.get(), name)) {
    PyErr_Clear();
    name = type->tp_name;
  }
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  std::string module_name;
  if (utf8_of(module.get(), module_name)) {
    if (module_name != "builtins") name = module_name + "." + name;
  }
  PyErr_Clear();
  return name;
}

std::string summary(PyObject* exception) {
  std::string line = class_name(exception);
  std::string text;
  PyRef str = PyRef::steal(PyObject_Str(exception));
  if (utf8_of(str.get(), text)) {
    if (!text.empty()) line += ": " + text;
  } else {
    PyErr_Clear();
    line += ": <exception str() failed>";
  }
  return line;
}

// traceback.format_exception(exception), joined; false when it fails.
bool formatted(PyObject* exception, std::string& out) {
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  if (!module) return false;
  PyRef lines = PyRef::steal(PyObject_CallMethod(module.get(), "format_exception", "O", exception));
  if (!lines) return false;
  PyRef empty = PyRef::steal(PyUnicode_FromString(""));
  if (!empty) return false;
  PyRef joined = PyRef::steal(PyUnicode_Join(empty.get(), lines.get()));
  return utf8_of(joined.get(), out);
}

}  // namespace

std::string describe_exception(PyObject* exception) {
  std::string text = summary(exception);
  std::string details;
  if (formatted(exception, details)) {
    while (!details.empty() && details.back() == '\n') details.pop_back();
    // Without a traceback or a chain the printed form is the summary itself.
    if (details != text) text += "\n" + details;
  } else {
    PyErr_Clear();
  }
  return text;
}

}  // namespace self_play
