// The Python face of the batch exchange: tarnex_zero._transport.
//
// Transport.put((id, planes)) is the self-play module's inference queue, a
// Pipe per game id is its pipe, and next_batch / send_replies are the
// inference server's side. Requests are copied straight into a flat float32
// buffer and replies come back as two 1-D float32 arrays; every wait happens
// without the interpreter lock.
//
// put, Pipe.recv and next_batch are plain CPython methods rather than
// nanobind functions, for two reasons:
//  * they call back into Python (a request's elements) or give the
//    interpreter lock up and take it back. At interpreter exit, a daemon
//    thread that takes the lock back is ended by a forced unwind
//    (abi::__forced_unwind) that must travel up through every C++ frame to
//    the thread's start: a catch-all that swallows it aborts the process, and
//    so does a noexcept frame (every destructor). nanobind's dispatcher has
//    such a catch-all. Here the lock is never retaken inside a destructor and
//    no handler is a catch-all: they name std::exception and its kin, which
//    the forced unwind is not, so it passes through untouched. (Catching it
//    by name to rethrow would do as well, but binds a reference to a null
//    object, which UBSan reports.)
//  * they are the hot path, and a plain METH_O / METH_NOARGS call is the
//    cheapest one there is.
// Waits on the main thread go in slices of kSignalSlice; between slices the
// lock is taken and pending signals are run, so Ctrl-C interrupts them.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "runner/src/exchange.hpp"

namespace nb = nanobind;
using runner::Exchange;
using runner::Clock;

namespace {

constexpr auto kSignalSlice = std::chrono::milliseconds(50);

PyObject* closed_type = nullptr;    // TransportClosed
PyObject* protocol_type = nullptr;  // TransportProtocolError
unsigned long main_thread_ident = 0;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

// Runs body (which returns a new reference or nullptr with an exception set)
// and turns every C++ exception into the matching Python one. Everything
// thrown below derives from std::exception; the forced unwind that ends a
// thread does not and goes on.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (runner::ExchangeClosed& e) {
    PyErr_SetString(closed_type, e.what());
  } catch (runner::ProtocolError& e) {
    PyErr_SetString(protocol_type, e.what());
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Runs wait() with the interpreter lock released and returns its result. An
// exception from wait() is held until the lock is back and then rethrown. The
// lock is retaken by a plain call, never in a destructor: at interpreter exit
// that call ends a daemon thread with a forced unwind, which must be free to
// leave.
template <class Wait>
auto without_lock(Wait&& wait) -> decltype(wait()) {
  std::exception_ptr error;
  decltype(wait()) result{};
  PyThreadState* state = PyEval_SaveThread();
  try {
    result = wait();
  } catch (std::exception&) {  // not a catch-all: see guarded()
    error = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (error) std::rethrow_exception(error);
  return result;
}

// Waits on the main thread end in slices so that signals are seen.
std::optional<Clock::time_point> slice_end() {
  if (PyThread_get_thread_ident() != main_thread_ident) return std::nullopt;
  return Clock::now() + kSignalSlice;
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

template <class T>
nb::object owned_array(std::vector<T>&& data) {
  auto* owned = new std::vector<T>(std::move(data));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), {owned->size()}, owner).cast();
}

// ---------------------------------------------------------------------------
// Reading a request. Any element's conversion may run Python code that
// changes or frees the containers being read, so every container is held by
// a strong reference while it is read, list sizes are checked again after
// each call back into Python, and sequences other than exact lists and
// tuples are iterated (never indexed by what their __len__ says).

// A strong reference held while a request is read. It is dropped only by a
// thread holding the interpreter lock: a thread ended at interpreter exit
// while a callback runs unwinds without the lock, and then leaks the
// reference rather than touch the object.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* obj) { return Ref(obj); }
  static Ref borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return Ref(obj);
  }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (obj_ != nullptr && PyGILState_Check()) Py_DECREF(obj_);
  }
  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

const char* const kPlanesShape = "the request planes must be 5 planes of 400 numbers";

void require_sequence(PyObject* obj, const char* what) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PySequence_Check(obj))
    raise(PyExc_TypeError, std::string(what) + " must be a sequence, not " + Py_TYPE(obj)->tp_name);
}

// Strong references to the N items of seq; a length other than N raises
// ValueError(shape).
template <std::size_t N>
std::array<Ref, N> hold_items(PyObject* seq, const char* what, const char* shape) {
  std::array<Ref, N> items;
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    // No Python code runs between the size check and the last reference.
    if (PySequence_Fast_GET_SIZE(seq) != static_cast<Py_ssize_t>(N)) raise(PyExc_ValueError, shape);
    for (std::size_t i = 0; i < N; ++i) items[i] = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
    return items;
  }
  require_sequence(seq, what);
  const Ref it = Ref::steal(PyObject_GetIter(seq));
  if (!it) throw nb::python_error();
  for (std::size_t i = 0; i <= N; ++i) {
    PyObject* item = PyIter_Next(it.get());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      if (i == N) return items;
      raise(PyExc_ValueError, shape);
    }
    Ref held = Ref::steal(item);
    if (i == N) raise(PyExc_ValueError, shape);
    items[i] = std::move(held);
  }
  return items;  // not reached
}

// Converts an element that is not an exact float; returns false if that
// called back into Python (so the caller must look at its containers again).
[[gnu::noinline]] bool other_element_to_float(PyObject* item, float& out) {
  if (PyLong_CheckExact(item)) {
    const double value = PyLong_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    out = static_cast<float>(value);
    return true;
  }
  const Ref held = Ref::borrow(item);  // the conversion may drop every other reference
  const double value = PyFloat_AsDouble(item);
  if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
  out = static_cast<float>(value);
  return false;
}

inline bool element_to_float(PyObject* item, float& out) {
  if (PyFloat_CheckExact(item)) [[likely]] {
    out = static_cast<float>(PyFloat_AS_DOUBLE(item));
    return true;
  }
  return other_element_to_float(item, out);
}

void read_row(PyObject* row, float* dst) {
  constexpr auto cells = static_cast<Py_ssize_t>(runner::kCells);
  if (PyList_CheckExact(row)) {
    if (PyList_GET_SIZE(row) != cells) raise(PyExc_ValueError, kPlanesShape);
    for (Py_ssize_t c = 0; c < cells; ++c) {
      PyObject* item = PyList_GET_ITEM(row, c);
      if (PyFloat_CheckExact(item)) [[likely]] {
        dst[c] = static_cast<float>(PyFloat_AS_DOUBLE(item));
      } else if (!other_element_to_float(item, dst[c]) && PyList_GET_SIZE(row) != cells) {
        raise(PyExc_ValueError, "a request plane changed size while it was read");
      }
    }
    return;
  }
  if (PyTuple_CheckExact(row)) {  // held by the caller, so its items are too
    if (PyTuple_GET_SIZE(row) != cells) raise(PyExc_ValueError, kPlanesShape);
    for (Py_ssize_t c = 0; c < cells; ++c) element_to_float(PyTuple_GET_ITEM(row, c), dst[c]);
    return;
  }
  require_sequence(row, "a request plane");
  const Ref it = Ref::steal(PyObject_GetIter(row));
  if (!it) throw nb::python_error();
  for (Py_ssize_t c = 0;; ++c) {
    PyObject* item = PyIter_Next(it.get());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      if (c != cells) raise(PyExc_ValueError, kPlanesShape);
      return;
    }
    Ref held = Ref::steal(item);
    if (c == cells) raise(PyExc_ValueError, kPlanesShape);
    element_to_float(item, dst[c]);
  }
}

std::int32_t read_id(PyObject* obj) {
  const long value = PyLong_AsLong(obj);
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    raise(PyExc_ValueError, "request id out of the 32-bit range");
  return static_cast<std::int32_t>(value);
}

// Seconds to a duration: negative or NaN is refused, anything above
// runner::kMaxWait (infinity included) is cut to it.
std::chrono::nanoseconds seconds_to_ns(double s) {
  if (!(s >= 0.0)) raise(PyExc_ValueError, "timeouts must be non-negative seconds");
  const double max_s = std::chrono::duration<double>(runner::kMaxWait).count();
  if (s >= max_s) return runner::kMaxWait;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

// A reply with a NaN or an infinity would poison every search that reads it:
// the whole batch is refused (ValueError) before any row is delivered.
// Checks the first `used` numbers of each of `rows` rows of `row_length`.
void refuse_non_finite(const float* data, std::size_t rows, std::size_t row_length, std::size_t used,
                       const char* what) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < used; ++c) {
      const float x = data[r * row_length + c];
      if (!std::isfinite(x)) [[unlikely]] {
        const std::string text = "replies must be finite: the " + std::string(what) + " of row " + std::to_string(r) +
                                 " hold " + (std::isnan(x) ? std::string("NaN") : std::to_string(x));
        PyErr_SetString(PyExc_ValueError, text.c_str());
        throw nb::python_error();
      }
    }
  }
}

// ---------------------------------------------------------------------------

// The reply end of one game id.
struct Pipe {
  std::shared_ptr<Exchange> exchange;
  std::int32_t id;
  std::uint64_t generation;
  bool open = true;

  Pipe(std::shared_ptr<Exchange> ex, std::int32_t i) : exchange(std::move(ex)), id(i) {
    generation = exchange->open(id);
  }
  ~Pipe() { close(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void close() noexcept {
    if (open) exchange->release(id, generation);
    open = false;
  }
};

// The queue end shared by every game, and the server end.
struct Transport {
  std::shared_ptr<Exchange> exchange;

  explicit Transport(std::size_t slots) {
    if (slots == 0) throw std::invalid_argument("a transport needs at least one slot");
    exchange = std::make_shared<Exchange>(slots);
  }

  std::unique_ptr<Pipe> pipe(std::int32_t id) { return std::make_unique<Pipe>(exchange, id); }

  void send_replies(nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> ids,
                    nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> logits,
                    nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> values,
                    nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> generations) {
    const std::size_t n = ids.shape(0);
    if (logits.shape(0) != n || values.shape(0) != n || generations.shape(0) != n)
      throw nb::value_error(("replies for " + std::to_string(n) + " ids but " + std::to_string(logits.shape(0)) +
                             " rows of logits, " + std::to_string(values.shape(0)) + " rows of values and " +
                             std::to_string(generations.shape(0)) + " generations")
                                .c_str());
    if (logits.shape(1) > runner::kMaxLogits)
      throw nb::value_error(("at most 400 logits per reply, got " + std::to_string(logits.shape(1))).c_str());
    if (values.shape(1) < runner::kMinValues)
      throw nb::value_error(("at least 4 values per reply, got " + std::to_string(values.shape(1))).c_str());
    refuse_non_finite(logits.data(), n, logits.shape(1), logits.shape(1), "logits");
    refuse_non_finite(values.data(), n, values.shape(1), runner::kMinValues, "values");
    // Short and never blocked for long: done with the interpreter lock held.
    const runner::Undelivered undelivered = exchange->send_replies(
        ids.data(), generations.data(), n, logits.data(), logits.shape(1), values.data(), values.shape(1));
    if (undelivered.rows != 0) throw runner::ProtocolError(undelivered.message());
  }
};

template <class T>
T& self_as(PyObject* self) {
  if (!nb::inst_ready(self)) raise(PyExc_TypeError, "the object is not initialised");
  return *nb::inst_ptr<T>(self);
}

PyObject* transport_put(PyObject* self, PyObject* request) {
  return guarded([&]() -> PyObject* {
    Transport& t = self_as<Transport>(self);
    const auto pair = hold_items<2>(request, "a request", "a request must be the pair (id, planes)");
    const std::int32_t id = read_id(pair[0].get());
    const auto rows = hold_items<runner::kPlanes>(pair[1].get(), "the request planes", kPlanesShape);
    float planes[runner::kRequestFloats];
    for (std::size_t j = 0; j < runner::kPlanes; ++j) read_row(rows[j].get(), planes + j * runner::kCells);
    // The planes are complete before the slot is touched: a callback above
    // may even have closed or reopened this id.
    t.exchange->submit_copy(id, planes);
    Py_RETURN_NONE;
  });
}

PyObject* pipe_recv(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Pipe& p = self_as<Pipe>(self);
    if (!p.open) {
      if (p.exchange->closed()) throw runner::ExchangeClosed(p.exchange->close_message());
      throw runner::ProtocolError("recv on a closed pipe");
    }
    // The Pipe (and with it the exchange) stays alive: the call holds self.
    Exchange& ex = *p.exchange;
    const std::int32_t id = p.id;
    const std::uint64_t gen = p.generation;
    std::vector<float> logits, values;
    while (!without_lock([&] { return ex.receive(id, gen, logits, values, slice_end()); })) {
      if (PyErr_CheckSignals() < 0) return nullptr;
    }
    nb::object l = owned_array(std::move(logits));
    nb::object v = owned_array(std::move(values));
    return nb::make_tuple(l, v).release().ptr();
  });
}

PyObject* transport_next_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Transport& t = self_as<Transport>(self);
    static const char* keywords[] = {"max_batch", "gather_timeout", "idle_timeout", nullptr};
    Py_ssize_t max_batch = 0;
    double gather_s = 0.0;
    PyObject* idle_obj = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "nd|O:next_batch", const_cast<char**>(keywords), &max_batch,
                                     &gather_s, &idle_obj))
      return nullptr;
    if (max_batch < 1) raise(PyExc_ValueError, "max_batch must be at least 1");
    const auto gather = seconds_to_ns(gather_s);
    std::optional<Clock::time_point> idle_deadline;
    if (idle_obj != Py_None) {
      const double idle_s = PyFloat_AsDouble(idle_obj);
      if (idle_s == -1.0 && PyErr_Occurred()) throw nb::python_error();
      idle_deadline = runner::deadline_after(seconds_to_ns(idle_s));
    }
    Exchange& ex = *t.exchange;
    const auto n_max = static_cast<std::size_t>(max_batch);
    std::optional<Clock::time_point> gather_deadline;  // set once a first request is there
    runner::Batch batch;
    for (;;) {
      const bool done = without_lock([&] {
        const auto slice = slice_end();
        if (!gather_deadline) {
          if (!ex.wait_for_request(earliest(idle_deadline, slice))) {
            return idle_deadline && Clock::now() >= *idle_deadline;  // idle ran out: an empty batch
          }
          gather_deadline = runner::deadline_after(gather);
        }
        if (ex.wait_for_batch(n_max, earliest(gather_deadline, slice)) || Clock::now() >= *gather_deadline) {
          batch = ex.take(n_max);
          return true;
        }
        return false;
      });
      if (done) break;
      if (PyErr_CheckSignals() < 0) return nullptr;
    }
    const std::size_t n = batch.ids.size();
    float* planes = batch.planes ? batch.planes.release() : new float[1];
    nb::capsule planes_owner(planes, [](void* p) noexcept { delete[] static_cast<float*>(p); });
    nb::object ids_array = owned_array(std::move(batch.ids));
    nb::object planes_array =
        nb::ndarray<nb::numpy, float, nb::ndim<4>>(planes, {n, runner::kPlanes, 20, 20}, planes_owner).cast();
    nb::object generations_array = owned_array(std::move(batch.generations));
    return nb::make_tuple(ids_array, planes_array, generations_array).release().ptr();
  });
}

PyMethodDef pipe_recv_def = {
    "recv", pipe_recv, METH_NOARGS,
    "recv($self)\n--\n\n"
    "Waits (without the interpreter lock) for the reply to this id's last request and returns it as "
    "(logits, values), two 1-D float32 arrays. Raises TransportClosed once the transport is closed, or when "
    "the pipe is closed (from another thread) while it waits. On the main thread a signal handler that "
    "raises (Ctrl-C) interrupts the wait; the request stays outstanding."};

PyMethodDef transport_put_def = {
    "put", transport_put, METH_O,
    "put($self, request)\n--\n\n"
    "Queues the request (id, planes): planes are 5 sequences of 400 numbers, copied into the id's slot."};

PyMethodDef transport_next_batch_def = {
    "next_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(transport_next_batch)),
    METH_VARARGS | METH_KEYWORDS,
    "next_batch($self, max_batch, gather_timeout, idle_timeout=None)\n--\n\n"
    "Waits (without the interpreter lock) for requests: up to idle_timeout seconds (forever if None) for the "
    "first, then up to gather_timeout for more, stopping early once max_batch are queued or every open id is "
    "waiting. Returns (ids int32 (B,), planes float32 (B, 5, 20, 20), generations uint64 (B,)); B is 0 when "
    "idle_timeout ran out. Pass the generations back to send_replies with the replies. Timeouts above a year "
    "(infinity included) are cut to a year."};

void add_method(nb::handle cls, PyMethodDef* def) {
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (descr == nullptr) throw nb::python_error();
  nb::setattr(cls, def->ml_name, nb::steal(descr));
}

}  // namespace

NB_MODULE(_transport, m) {
  m.doc() = "In-process request/reply transport between self-play games and a batched inference server.";

  auto closed = nb::exception<runner::ExchangeClosed>(m, "TransportClosed", PyExc_RuntimeError);
  auto protocol = nb::exception<runner::ProtocolError>(m, "TransportProtocolError", PyExc_RuntimeError);
  closed_type = closed.ptr();  // kept alive by the module
  protocol_type = protocol.ptr();
  main_thread_ident =
      nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));

  auto pipe = nb::class_<Pipe>(m, "Pipe", "The reply end of one game id; made by Transport.pipe(id).")
      .def_ro("id", &Pipe::id, "The game id this pipe answers.")
      .def_ro("generation", &Pipe::generation, "The generation of the id this pipe holds (counts up per open).")
      .def("close", &Pipe::close,
           "Releases the id: a request of it still waiting is dropped, a recv() waiting on it wakes with "
           "TransportClosed.")
      .def_prop_ro("closed", [](const Pipe& p) { return !p.open; })
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](Pipe& p, nb::args) { p.close(); });
  add_method(pipe, &pipe_recv_def);

  auto cls = nb::class_<Transport>(m, "Transport",
                                   "Requests from many games, batched for one inference server. Game ids are "
                                   "0 .. slots-1.")
      .def(nb::init<std::size_t>(), nb::arg("slots"))
      .def_prop_ro("slots", [](const Transport& t) { return t.exchange->slots(); })
      .def("pipe", &Transport::pipe, nb::arg("id"),
           "Opens game id and returns its Pipe. Precondition: the id is not open already.")
      .def("send_replies", &Transport::send_replies, nb::arg("ids"), nb::arg("logits"), nb::arg("values"),
           nb::arg("generations"),
           "Delivers logits (B, L<=400) and values (B, V>=4) row by row to the ids of a batch, each to the "
           "generation it was asked under (a row for a game that has left is dropped). Every good row is "
           "delivered; then TransportProtocolError names any row that could not be.")
      .def("close", [](Transport& t, const std::string& message) { t.exchange->close(message); },
           nb::arg("message"), "Wakes every waiter with TransportClosed(message); later calls raise it too.")
      .def_prop_ro("closed", [](const Transport& t) { return t.exchange->closed(); })
      .def_prop_ro("close_message", [](const Transport& t) { return t.exchange->close_message(); })
      .def_prop_ro("queued", [](const Transport& t) { return t.exchange->queued(); },
                   "Requests queued and not yet taken by next_batch.")
      .def_prop_ro("served", [](const Transport& t) { return t.exchange->served(); },
                   "Requests handed out by next_batch so far.");
  add_method(cls, &transport_put_def);
  add_method(cls, &transport_next_batch_def);
}
