// The extension module tarnex_self_play: one module object per process,
// holding the function generate_game_data and __all__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "self_play/src/lib/generate_game_data.hpp"

namespace self_play {
namespace {

PyMethodDef generate_game_data_def = {
    "generate_game_data",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&generate_game_data)),
    METH_FASTCALL | METH_KEYWORDS,
    kGenerateGameDataDoc,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarnex_self_play",  // m_name
    "",                  // m_doc
    0,                   // m_size: no per-module state
    nullptr,             // m_methods: the function is added below
    nullptr, nullptr, nullptr, nullptr,
};

// Appends `name` to the module's __all__, creating the list when absent.
int add_to_all(PyObject* module, PyObject* name) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyObject* list = PyList_New(0);
    if (list == nullptr) return -1;
    const int added = PyDict_SetItemString(dict, "__all__", list);
    Py_DECREF(list);
    if (added < 0) return -1;
    all = list;  // the module dict holds it now
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ of tarnex_self_play is not a list");
    return -1;
  }
  return PyList_Append(all, name);
}

// Creates the function bound to the module and publishes it by its name.
int initialise(PyObject* module) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* function = PyCFunction_NewEx(&generate_game_data_def, module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return -1;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  int status = -1;
  if (name != nullptr && add_to_all(module, name) == 0) {
    status = PyObject_SetAttr(module, name, function);
  }
  Py_XDECREF(name);
  Py_DECREF(function);
  return status;
}

}  // namespace
}  // namespace self_play

PyMODINIT_FUNC PyInit_tarnex_self_play() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "tarnex_self_play can only be imported in the main interpreter; "
                    "it does not support sub-interpreters");
    return nullptr;
  }
  // Created on the first import and kept for the life of the process; every
  // later initialisation returns the same object.
  static PyObject* the_module = nullptr;
  if (the_module == nullptr) {
    PyObject* module = PyModule_Create(&self_play::module_def);
    if (module == nullptr) return nullptr;
    if (self_play::initialise(module) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
    the_module = module;
  }
  Py_INCREF(the_module);
  return the_module;
}
