#pragma once
// The evaluation exchange through the caller's Python objects: the request
// (id, planes) goes to inference_queue.put, the reply comes from pipe.recv()
// and is read as reply[0] (logits) and reply[1] (values). One put and one
// recv per request, strictly alternating.
#include <array>
#include <cstdint>

#include "self_play/src/lib/py_ref.hpp"
#include "self_play/src/simulation/network.hpp"

namespace self_play {

class PyExchange final : public Network {
 public:
  // Holds strong references to both objects for its lifetime.
  // Precondition: the interpreter lock is held (here and in every call).
  PyExchange(PyObject* inference_queue, PyObject* pipe, std::int32_t id);

  // Errors: the exception raised on the way, as fetch_eval_error makes it
  // (one that does not derive from Exception stops the game).
  std::optional<EvalError> infer(const Planes& planes, std::uint8_t player, NetworkReply& reply) override;

 private:
  // The request (id, [[5 x 400 floats]]) as a new tuple, or null with a
  // Python exception set.
  PyObject* build_request(const Planes& planes) const;

  PyRef queue_;
  PyRef pipe_;
  PyRef id_;
  // The float objects 0.0 and 1.0 that every request shares. A few copies of
  // each, used in turn, so that the reference-count updates of consecutive
  // list entries (here and when the receiver frees the request) touch
  // different objects and need not wait on each other.
  static constexpr int kSharedCopies = 16;
  std::array<PyRef, kSharedCopies> zeros_;
  std::array<PyRef, kSharedCopies> ones_;
};

// Reads a reply item as a sequence of floats: rejects `str` and objects that
// fail the sequence test with the TypeErrors of the exchange, converts every
// element (float, __float__ or __index__) and narrows it to 32 bits. The
// first `capacity` values go to `out`, `count` receives the number of
// elements. Reading stops after element number `limit` (counted from 1):
// `count` is then limit, and a longer sequence is not read further, so a
// caller that refuses more than limit - 1 elements decides without reading
// a huge reply to its end. One-dimensional float32/float64 buffers of NumPy
// arrays, arrays and memoryviews are read in one pass with the same
// results. A long read through the iterator protocol checks for signals
// now and then.
// Needs the interpreter lock.
enum class ReadStatus {
  ok,
  failed,       // a Python exception is set: the reply is not acceptable
  interrupted,  // a signal handler raised the exception that is set
};
ReadStatus read_float_sequence(PyObject* obj, float* out, std::size_t capacity, std::size_t& count,
                               std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace self_play
