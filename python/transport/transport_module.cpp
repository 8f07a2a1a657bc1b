// The Python face of the batch exchange: tarnex_zero._transport.
//
// Transport.put((id, planes)) is the self-play module's inference queue, a
// Pipe per game id is its pipe, and next_batch / send_replies are the
// inference server's side. Requests are copied straight into a flat float32
// buffer and replies come back as two 1-D float32 arrays; every wait happens
// without the interpreter lock.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "batch_exchange.hpp"

namespace nb = nanobind;
using transport::BatchExchange;

namespace {

using FloatArray1 = nb::ndarray<nb::numpy, float, nb::ndim<1>>;

// A 1-D float32 array that owns the vector's storage.
nb::object to_array(std::vector<float>&& data) {
  // The vector moves to the heap so that its storage outlives this call. The array points straight
  // into it, and the capsule deletes the vector when the last array using it goes away.
  auto* owned = new std::vector<float>(std::move(data));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
  return FloatArray1(owned->data(), {owned->size()}, owner).cast();
}

// Converts one element of a plane; raises on a value that is not a number.
inline float element_to_float(PyObject* item) {
  // Exact Python floats take the short path without an error check. Other objects go through
  // PyFloat_AsDouble, which also accepts ints and objects that define a float conversion.
  if (PyFloat_CheckExact(item)) return static_cast<float>(PyFloat_AS_DOUBLE(item));
  const double value = PyFloat_AsDouble(item);
  // -1.0 is both the error result and an ordinary number, so only a pending Python error tells
  // them apart.
  if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return static_cast<float>(value);
}

// Borrowed item i of a list or tuple, or a new reference for other sequences
// (kept alive by holder).
PyObject* sequence_item(PyObject* seq, Py_ssize_t i, nb::object& holder) {
  // List and tuple items are borrowed: they stay valid only while seq is alive and still holds
  // them, and holder is left untouched.
  if (PyList_CheckExact(seq)) return PyList_GET_ITEM(seq, i);
  if (PyTuple_CheckExact(seq)) return PyTuple_GET_ITEM(seq, i);
  PyObject* item = PySequence_GetItem(seq, i);
  if (item == nullptr) throw nb::python_error();
  // The holder takes over the new reference, so the returned pointer lives as long as the holder
  // does and is not reassigned.
  holder = nb::steal(item);
  return item;
}

Py_ssize_t sequence_length(PyObject* seq, const char* what) {
  // Strings and bytes pass Python's sequence test, so they are refused by name to give a clear
  // type error here rather than a confusing one at their elements.
  if (PyUnicode_Check(seq) || PyBytes_Check(seq) || !PySequence_Check(seq))
    throw nb::type_error((std::string(what) + " must be a sequence, not " + Py_TYPE(seq)->tp_name).c_str());
  const Py_ssize_t n = PySequence_Size(seq);
  // A negative size means the object's own length method raised; that Python error is passed on.
  if (n < 0) throw nb::python_error();
  return n;
}

// Copies the request's five planes of 400 numbers into out.
void read_planes(PyObject* planes, float* out) {
  if (sequence_length(planes, "the request planes") != static_cast<Py_ssize_t>(transport::kPlanes))
    throw nb::value_error("the request planes must be 5 planes of 400 numbers");
  for (std::size_t j = 0; j < transport::kPlanes; ++j) {
    // Declared inside the loop so that a row fetched as a new reference lives through its own copy
    // and is dropped before the next plane.
    nb::object row_holder;
    PyObject* row = sequence_item(planes, static_cast<Py_ssize_t>(j), row_holder);
    if (sequence_length(row, "a request plane") != static_cast<Py_ssize_t>(transport::kCells))
      throw nb::value_error("the request planes must be 5 planes of 400 numbers");
    // Planes lie back to back: plane 2 starts at float 800 of the slot's buffer.
    float* dst = out + j * transport::kCells;
    if (PyList_CheckExact(row)) {
      for (std::size_t c = 0; c < transport::kCells; ++c) dst[c] = element_to_float(PyList_GET_ITEM(row, c));
    } else {
      // Gives back a tuple as it is and turns other sequences, such as a numpy row, into a new
      // list. The holder below keeps that object, and with it the items array, alive during the
      // copy.
      PyObject* fast = PySequence_Fast(row, "a request plane must be a sequence");
      if (fast == nullptr) throw nb::python_error();
      nb::object fast_holder = nb::steal(fast);
      PyObject** items = PySequence_Fast_ITEMS(fast);
      for (std::size_t c = 0; c < transport::kCells; ++c) dst[c] = element_to_float(items[c]);
    }
  }
}

std::int32_t read_id(PyObject* obj) {
  const long value = PyLong_AsLong(obj);
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  // Where long has 64 bits, an unchecked cast would turn 4294967299 into 3 and address another
  // game's slot.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    throw nb::value_error("request id out of the 32-bit range");
  return static_cast<std::int32_t>(value);
}

std::chrono::nanoseconds seconds_to_ns(double s) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // along with negative numbers.
  if (!(s >= 0.0)) throw nb::value_error("timeouts must be non-negative seconds");
  // Fractions of a nanosecond are cut off; 0.005 seconds becomes 5,000,000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

// The reply end of one game id.
struct Pipe {
  // Shared with the Transport, so the exchange stays alive for this pipe even after Python drops
  // the Transport object.
  std::shared_ptr<BatchExchange> exchange;
  std::int32_t id;
  // Names this pipe's own use of the id. Passing it to receive() and release() keeps an old pipe
  // from touching the slot after another pipe has opened the same id.
  std::uint64_t generation;
  bool open = true;

  Pipe(std::shared_ptr<BatchExchange> ex, std::int32_t i) : exchange(std::move(ex)), id(i) {
    // If open() throws, construction fails and the destructor does not run, so a failed attempt on
    // a busy id releases nothing.
    generation = exchange->open(id);
  }
  ~Pipe() { close(); }
  // A copy would carry the same id and generation, and destroying it would release the slot under
  // the pipe still in use.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Can be called repeatedly, by close(), by leaving a with block and by the destructor; only the
  // first call releases the slot. Another thread blocked in recv() on this pipe is woken by that
  // release and gets ExchangeClosed.
  void close() noexcept {
    if (open) exchange->release(id, generation);
    open = false;
  }

  nb::object recv() {
    if (!open) throw transport::ProtocolError("recv on a closed pipe");
    std::vector<float> logits, values;
    {
      // The lock is given up only around the wait, which touches plain C++ vectors. It is held
      // again when the block ends, also by an exception, before the arrays are built. Without
      // this, no other Python thread could run to produce the reply.
      nb::gil_scoped_release unlocked;
      exchange->receive(id, generation, logits, values);
    }
    nb::object l = to_array(std::move(logits));
    nb::object v = to_array(std::move(values));
    return nb::make_tuple(l, v);
  }
};

// The queue end shared by every game, and the server end.
struct Transport {
  std::shared_ptr<BatchExchange> exchange;

  explicit Transport(std::size_t slots) : exchange(std::make_shared<BatchExchange>(slots)) {}

  // Checks the pair, finds the generation now open for the id, fills that slot's buffer in place
  // and queues it. The interpreter lock is held throughout because reading the planes touches
  // Python objects.
  void put(nb::handle request) {
    PyObject* req = request.ptr();
    if (sequence_length(req, "a request") != 2)
      throw nb::value_error("a request must be the pair (id, planes)");
    nb::object id_holder, planes_holder;
    const std::int32_t id = read_id(sequence_item(req, 0, id_holder));
    PyObject* planes = sequence_item(req, 1, planes_holder);
    // The game that owns this id is the only writer of its buffer until submit.
    const std::uint64_t gen = exchange->open_generation(id);
    // Throws while an earlier request of this id is unanswered or its reply unread, so planes
    // still queued cannot be overwritten.
    float* buffer = exchange->request_buffer(id, gen);
    // If a bad plane raises halfway, submit() is not reached and the slot stays idle, so the next
    // put() simply writes over the partial data.
    read_planes(planes, buffer);
    exchange->submit(id, gen);
  }

  std::unique_ptr<Pipe> pipe(std::int32_t id) {
    return std::make_unique<Pipe>(exchange, id);
  }

  nb::tuple next_batch(std::size_t max_batch, double gather_timeout, std::optional<double> idle_timeout) {
    // The exchange requires a positive max_batch; with 0 its gathering would count as finished at
    // once and take nothing.
    if (max_batch == 0) throw nb::value_error("max_batch must be at least 1");
    const auto gather = seconds_to_ns(gather_timeout);
    std::optional<std::chrono::nanoseconds> idle;
    if (idle_timeout) idle = seconds_to_ns(*idle_timeout);
    transport::Batch batch;
    {
      nb::gil_scoped_release unlocked;
      batch = exchange->next_batch(max_batch, gather, idle);
    }
    const std::size_t n = batch.ids.size();
    // An empty batch still gets one element, so the array has a real pointer behind its zero
    // length.
    auto* ids = new std::int32_t[n == 0 ? 1 : n];
    if (n) std::memcpy(ids, batch.ids.data(), n * sizeof(std::int32_t));
    nb::capsule ids_owner(ids, [](void* p) noexcept { delete[] static_cast<std::int32_t*>(p); });
    // Ownership of the planes passes to the capsule below, so numpy uses the batch's memory
    // without a second copy. The pointer is null when the idle time ran out, and a one-float
    // buffer then stands in for it.
    float* planes = batch.planes ? batch.planes.release() : new float[1];
    nb::capsule planes_owner(planes, [](void* p) noexcept { delete[] static_cast<float*>(p); });
    nb::object ids_array = nb::ndarray<nb::numpy, std::int32_t, nb::ndim<1>>(ids, {n}, ids_owner).cast();
    nb::object planes_array =
        nb::ndarray<nb::numpy, float, nb::ndim<4>>(planes, {n, transport::kPlanes, 20, 20}, planes_owner).cast();
    return nb::make_tuple(ids_array, planes_array);
  }

  void send_replies(nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> ids,
                    nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> logits,
                    nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu> values) {
    const std::size_t n = ids.shape(0);
    // The exchange gets bare pointers and cannot tell how many rows lie behind them, so the row
    // counts must agree here, or it would read past the end of the shorter array.
    if (logits.shape(0) != n || values.shape(0) != n)
      throw nb::value_error(("replies for " + std::to_string(n) + " ids but " + std::to_string(logits.shape(0)) +
                             " rows of logits and " + std::to_string(values.shape(0)) + " rows of values")
                                .c_str());
    if (logits.shape(1) > transport::kMaxLogits)
      throw nb::value_error(("at most 400 logits per reply, got " + std::to_string(logits.shape(1))).c_str());
    if (values.shape(1) < transport::kMinValues)
      throw nb::value_error(("at least 4 values per reply, got " + std::to_string(values.shape(1))).c_str());
    nb::gil_scoped_release unlocked;
    exchange->send_replies(ids.data(), n, logits.data(), logits.shape(1), values.data(), values.shape(1));
  }
};

}  // namespace

NB_MODULE(_transport, m) {
  m.doc() = "In-process request/reply transport between self-play games and a batched inference server.";

  // These let C++ exceptions thrown by the exchange reach Python as types of their own. Both
  // derive from RuntimeError there, so a caller catching RuntimeError gets either one.
  nb::exception<transport::ExchangeClosed>(m, "TransportClosed", PyExc_RuntimeError);
  nb::exception<transport::ProtocolError>(m, "TransportProtocolError", PyExc_RuntimeError);

  // No constructor is bound, so Python gets a Pipe only through Transport.pipe(), which opens the
  // id. Leaving a with block closes the pipe and returns None, so an exception raised inside the
  // block still propagates.
  nb::class_<Pipe>(m, "Pipe", "The reply end of one game id; made by Transport.pipe(id).")
      .def_ro("id", &Pipe::id, "The game id this pipe answers.")
      .def("recv", &Pipe::recv,
           "Waits (without the interpreter lock) for the reply to this id's last request and returns it as "
           "(logits, values), two 1-D float32 arrays. Raises TransportClosed once the transport is closed.")
      .def("close", &Pipe::close, "Releases the id; a request of it still waiting is dropped.")
      .def_prop_ro("closed", [](const Pipe& p) { return !p.open; })
      .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
      .def("__exit__", [](Pipe& p, nb::args) { p.close(); });

  // Closing and the status properties take the exchange's mutex while holding the interpreter
  // lock. This cannot deadlock with a waiting game or server, because the exchange never calls
  // into Python while it holds its mutex.
  nb::class_<Transport>(m, "Transport",
                        "Requests from many games, batched for one inference server. Game ids are 0 .. slots-1.")
      .def(nb::init<std::size_t>(), nb::arg("slots"))
      .def_prop_ro("slots", [](const Transport& t) { return t.exchange->slots(); })
      .def("pipe", &Transport::pipe, nb::arg("id"),
           "Opens game id and returns its Pipe. Precondition: the id is not open already.")
      .def("put", &Transport::put, nb::arg("request"),
           "Queues the request (id, planes): planes are 5 sequences of 400 numbers, copied into the id's slot.")
      .def("next_batch", &Transport::next_batch, nb::arg("max_batch"), nb::arg("gather_timeout"),
           nb::arg("idle_timeout") = nb::none(),
           "Waits (without the interpreter lock) for requests: up to idle_timeout seconds (forever if None) "
           "for the first, then up to gather_timeout for more, stopping early once max_batch are queued or "
           "every open id is waiting. Returns (ids int32 (B,), planes float32 (B, 5, 20, 20)); B is 0 when "
           "idle_timeout ran out.")
      .def("send_replies", &Transport::send_replies, nb::arg("ids"), nb::arg("logits"), nb::arg("values"),
           "Delivers logits (B, L<=400) and values (B, V>=4) row by row to the ids of a batch.")
      .def("close", [](Transport& t, const std::string& message) { t.exchange->close(message); },
           nb::arg("message"), "Wakes every waiter with TransportClosed(message); later calls raise it too.")
      .def_prop_ro("closed", [](const Transport& t) { return t.exchange->closed(); })
      .def_prop_ro("close_message", [](const Transport& t) { return t.exchange->close_message(); })
      .def_prop_ro("queued", [](const Transport& t) { return t.exchange->queued(); },
                   "Requests queued and not yet taken by next_batch.")
      .def_prop_ro("served", [](const Transport& t) { return t.exchange->served(); },
                   "Requests handed out by next_batch so far.");
}
