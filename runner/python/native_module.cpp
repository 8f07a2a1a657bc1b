// The Python face of the runner's native part: tarnex_zero._native.
//
// EvalCache: the evaluation cache, for an inference server to serve a batch
// through (plan, then complete with the network's rows). GameRunner: native
// games on C++ threads; its sources (one per network) give an inference
// server the same next_batch / send_replies / close calls as the in-process
// Transport, one per network and pipeline. Every wait runs without the
// interpreter lock, which is taken back by a plain call, never in a
// destructor; the pipelines never take it.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "runner/src/eval_cache.hpp"
#include "runner/src/features.hpp"
#include "runner/src/frame_batches.hpp"
#include "runner/src/mover_frame.hpp"
#include "runner/src/native_games.hpp"
#include "runner/src/npz_archive.hpp"
#include "runner/src/position_search.hpp"

namespace nb = nanobind;

namespace {

// Moves the vector to the heap and lets a capsule own it, so the numbers reach NumPy without a
// copy and are freed when the last array over them goes. The product of shape must equal the
// vector's size, which is not checked here, and a caller that takes a size from the vector has to
// read it before moving the vector in.
template <class T>
nb::object owned_array(std::vector<T>&& data, std::initializer_list<std::size_t> shape) {
  // The array will point into this vector's buffer after the call has returned, so the vector
  // cannot live on the stack.
  auto* owned = new std::vector<T>(std::move(data));
  nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::ndarray<nb::numpy, T>(owned->data(), shape.size(), shape.begin(), owner).cast();
}

// Turns seconds into whole nanoseconds, cutting long waits to one day: 0.002 gives 2,000,000, and
// infinity gives 86,400 * 1e9 = 8.64e13, well inside an int64.
std::chrono::nanoseconds seconds_to_ns(double s) {
  // Written as a negation so that NaN is refused too: each comparison with NaN is false, and s <
  // 0.0 would let it through.
  if (!(s >= 0.0)) throw nb::value_error("timeouts must be non-negative seconds");
  // Beyond a day is as good as forever here, and stays far from overflow.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(s, 86400.0) * 1e9));
}

// The C-contiguous bytes of an object that exports them (a NumPy array of any dtype), held until
// the end of the scope.
class HeldBuffer {
 public:
  // Fails with the exporter's own Python error, such as BufferError for a strided array. A
  // constructor that throws runs no destructor, so PyBuffer_Release is paired with a successful
  // PyObject_GetBuffer.
  explicit HeldBuffer(nb::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
  }
  // Needs the interpreter lock, since releasing the view drops a reference to the exporting
  // object.
  ~HeldBuffer() { PyBuffer_Release(&view_); }
  // A copy would release the same view twice.
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  const void* data() const { return view_.buf; }
  // The length in bytes, not in elements: a (3, 4) float32 array gives 48.
  std::size_t bytes() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// An .npz archive of (name, C-contiguous NumPy array) pairs, compressed at level with the
// interpreter lock released.
nb::bytes npz_archive_py(const std::vector<std::pair<std::string, nb::object>>& arrays, int level) {
  // Keeps the views open while the archive is written from their memory. The unique_ptr is needed
  // because a HeldBuffer can be neither copied nor moved when the vector grows.
  std::vector<std::unique_ptr<HeldBuffer>> held;
  std::vector<runner::NpyMember> members;
  held.reserve(arrays.size());
  members.reserve(arrays.size());
  for (const auto& [name, array] : arrays) {
    runner::NpyMember m;
    m.name = name;
    // NumPy's type string, such as "<f4" for little-endian float32, which is the form an .npy
    // header carries.
    m.descr = nb::cast<std::string>(array.attr("dtype").attr("str"));
    m.shape = nb::cast<std::vector<std::size_t>>(array.attr("shape"));
    held.push_back(std::make_unique<HeldBuffer>(array));
    // Points straight into the array's memory, valid as long as the HeldBuffer just stored in
    // held.
    m.data = held.back()->data();
    m.bytes = held.back()->bytes();
    members.push_back(std::move(m));
  }
  // The lock is taken back by a plain call rather than a destructor; the record writers that call
  // this are joined before the interpreter exits, so none is ended while it waits for the lock.
  std::string archive;
  // Carries a failure across the stretch without the interpreter lock: if the exception left
  // directly, unwinding would run the HeldBuffer destructors while the lock is away.
  std::exception_ptr failed;
  PyThreadState* state = PyEval_SaveThread();
  try {
    // Works on the C++ strings, shapes and raw pointers gathered above and touches no Python
    // object, which is what allows the lock to be released here. The arrays' contents must not be
    // changed by another thread meanwhile.
    archive = runner::npz_archive(members, level);
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  // Reached on success and on a caught failure alike. It must come before the rethrow and before
  // nb::bytes, which both need the lock.
  PyEval_RestoreThread(state);
  if (failed) std::rethrow_exception(failed);
  return nb::bytes(archive.data(), archive.size());
}

using Rows2 = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// A reply with a NaN or an infinity would poison every search that reads it:
// the whole batch is refused (ValueError) before any row is delivered.
// Checks the first `used` numbers of each of `rows` rows of `row_length`.
void refuse_non_finite(const float* data, std::size_t rows, std::size_t row_length, std::size_t used,
                       const char* what) {
  // Rows lie row_length apart while the first used numbers of a row are read. With values of 6
  // columns and used = 4, row 2 covers indices 12 to 15, and 16 and 17 are skipped.
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < used; ++c) {
      const float x = data[r * row_length + c];
      if (!std::isfinite(x)) [[unlikely]] {
        // NaN is spelled out because std::to_string may print it with a sign; infinities come out
        // as "inf" or "-inf".
        const std::string text = "replies must be finite: the " + std::string(what) + " of row " + std::to_string(r) +
                                 " hold " + (std::isnan(x) ? std::string("NaN") : std::to_string(x));
        // Set as a pending Python error and then thrown as python_error, which picks the pending
        // error up.
        PyErr_SetString(PyExc_ValueError, text.c_str());
        throw nb::python_error();
      }
    }
  }
}

// --- the cache ---------------------------------------------------------------

struct PyCache {
  // Shared with the plans, runners and frame batches made from it, so the cache outlives the
  // Python object while one of them still uses it.
  std::shared_ptr<runner::EvalCache> cache;
};

// One batch being served through the cache.
struct PyPlan {
  // Keeps the cache alive between plan and complete, even if Python drops the EvalCache in
  // between.
  std::shared_ptr<runner::EvalCache> cache;
  // Which rows the network must evaluate and how the others are answered; complete() needs it
  // unchanged from plan_batch().
  runner::BatchPlan plan;
  // The whole batch's rows, B * 400 logits and B * 4 values. plan_batch() allocates them and
  // passes them to the cache lookup, complete_batch() gets them again with the network's rows, and
  // complete() moves them out to Python.
  std::vector<float> logits;
  std::vector<float> values;
  // Set once the buffers are about to be moved out; a second complete() would otherwise write into
  // emptied vectors.
  bool completed = false;

  // Builds a fresh int64 copy on each call, because owned_array takes its vector away and
  // complete() still needs plan.need.
  nb::object need() const {
    std::vector<std::int64_t> rows(plan.need.begin(), plan.need.end());
    return owned_array(std::move(rows), {plan.need.size()});
  }

  nb::tuple complete(Rows2 net_logits, Rows2 net_values) {
    if (completed) throw nb::value_error("this batch plan was completed already");
    // May be 0, when no row needs the network. The caller then still has to call complete(), with
    // (0, 400) and (0, 4) arrays, to get the batch's rows.
    const std::size_t m = plan.need.size();
    if (net_logits.shape(0) != m || net_logits.shape(1) != runner::kLogits || net_values.shape(0) != m ||
        net_values.shape(1) != runner::kValues)
      throw nb::value_error(("the network's rows must be (" + std::to_string(m) + ", 400) logits and (" +
                             std::to_string(m) + ", 4) values")
                                .c_str());
    // Short, and with the lock held: an inference thread never takes the lock
    // back in a destructor (see next_batch); the game threads never wait for it.
    runner::complete_batch(*cache, plan, net_logits.data(), net_values.data(), logits.data(), values.data());
    // Comes after complete_batch(), so a call that throws there leaves the plan open, and before
    // the moves below, which empty the buffers.
    completed = true;
    // Rows of the whole batch, not of the network's share: with 8 requests of which 3 needed the
    // network, m is 3 and rows is 8.
    const std::size_t rows = plan.rows;
    return nb::make_tuple(owned_array(std::move(logits), {rows, runner::kLogits}),
                          owned_array(std::move(values), {rows, runner::kValues}));
  }
};

using Requests = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;

// Looks a batch up in the cache and returns the plan that PyPlan::complete finishes. The shape is
// checked first because the lookup gets a bare pointer and reads rows * floats numbers from it.
PyPlan plan_batch(PyCache& self, Requests planes) {
  // The size of one request was fixed when the cache was made; it decides which shape is accepted.
  const std::size_t floats = self.cache->floats();
  if (floats == runner::kPlaneFloats) {
    // A cache of the five planes takes (B, 5, 20, 20) and refuses flat (B, 2000) rows, although
    // both hold the same numbers.
    if (planes.ndim() != 4 || planes.shape(1) != 5 || planes.shape(2) != 20 || planes.shape(3) != 20)
      throw nb::value_error("planes must be (B, 5, 20, 20) float32");
  } else if (planes.ndim() != 2 || planes.shape(1) != floats) {
    // Caches of another request size take flat rows, one request per row.
    throw nb::value_error(("requests must be (B, " + std::to_string(floats) + ") float32").c_str());
  }
  PyPlan p;
  p.cache = self.cache;
  const std::size_t rows = planes.shape(0);
  // Sized for the whole batch, not just the cached rows: 3 requests give 1,200 logits and 12
  // values, set to zero until the lookup or the network fills them.
  p.logits.assign(rows * runner::kLogits, 0.0f);
  p.values.assign(rows * runner::kValues, 0.0f);
  // With the lock held, as PyPlan::complete.
  p.plan = runner::plan_batch(*self.cache, planes.data(), rows, p.logits.data(), p.values.data());
  return p;
}

// --- native games --------------------------------------------------------------

self_play::Config read_config(nb::handle config) {
  // Starts from Config's own defaults. The fields visited next must exist on the Python object;
  // the settings asked for with hasattr may be missing and then keep their default.
  self_play::Config c;
  // Walks the same field table as the command-line benchmark, so a field added to it is read here
  // without a change.
  self_play::for_each_config_field([&](std::size_t, const auto& field) {
    auto& member = c.*field.member;
    using T = std::remove_cvref_t<decltype(member)>;
    // A missing attribute raises Python's AttributeError here and ends the reading.
    nb::object value = nb::getattr(config, field.name);
    if constexpr (std::is_floating_point_v<T>) {
      // A Python float is a double; it is narrowed to the field's own type.
      member = static_cast<T>(nb::cast<double>(value));
    } else {
      // A negative number or one too large for the field's type fails the cast rather than
      // wrapping round.
      member = nb::cast<T>(value);
    }
    // Returning true goes on to the next field; false would end the walk early and leave the rest
    // at their defaults.
    return true;
  });
  // Settings without these search as the self-play module does.
  if (nb::hasattr(config, "first_play")) {
    // "loss" assigns nothing and so keeps the default; a string other than the two is refused
    // rather than ignored.
    const auto first_play = nb::cast<std::string>(nb::getattr(config, "first_play"));
    if (first_play == "parent")
      c.first_play = self_play::FirstPlay::parent;
    else if (first_play != "loss")
      throw nb::value_error("first_play is 'loss' or 'parent'");
  }
  if (nb::hasattr(config, "root")) {
    // Handled like first_play: "puct" leaves the default and an unknown name is an error.
    const auto root = nb::cast<std::string>(nb::getattr(config, "root"));
    if (root == "gumbel")
      c.root = self_play::RootRule::gumbel;
    else if (root != "puct")
      throw nb::value_error("root is 'puct' or 'gumbel'");
  }
  if (nb::hasattr(config, "gumbel_k")) {
    c.gumbel_k = nb::cast<std::uint32_t>(nb::getattr(config, "gumbel_k"));
    // Zero passes the cast to an unsigned number, so it needs its own test; a negative number has
    // already failed the cast.
    if (c.gumbel_k == 0) throw nb::value_error("gumbel_k must be at least 1");
  }
  if (nb::hasattr(config, "playout_cap")) {
    c.full_search_share = static_cast<float>(nb::cast<double>(nb::getattr(config, "playout_cap")));
    if (!(c.full_search_share >= 0.0f)) throw nb::value_error("playout_cap must be a share from 0 to 1");
  }
  if (nb::hasattr(config, "fast_sims_per_move"))
    c.fast_sims = nb::cast<std::uint64_t>(nb::getattr(config, "fast_sims_per_move"));
  return c;
}

// --- one position --------------------------------------------------------------

// A Python evaluator as the search's network: evaluate(planes (1, 5, 20, 20) float32) -> (logits (1, 400)
// or (400,), values (1, 4) or (4,)), values in the reply's order (element k: player (k - p) mod 4).
// Called with the interpreter lock taken, from the thread that runs the search.
// A network of input format 2 is called evaluate(request (1, 4484) float32, players (1,) int64) instead, the
// request built by the feature builder on the position the search reached from `root`.
class PyNetwork final : public self_play::Network {
 public:
  // Takes a reference to the Python callable, so the object must be made and destroyed with the
  // interpreter lock held, even though the search uses it without.
  PyNetwork(nb::callable evaluate, int format) : evaluate_(std::move(evaluate)), format_(format) {}

  // The search always asks with the position (a network of format 2 needs it).
  std::optional<self_play::EvalError> infer(const self_play::Planes&, std::uint8_t,
                                            self_play::NetworkReply&) override {
    // Without the position a request of format 2 could not be built, so a call that comes this way
    // is stopped loudly instead of being answered.
    throw std::logic_error("the position search's network is asked with its position");
  }

  // Builds the request without the interpreter lock, takes the lock for the Python call and the
  // reading of its reply, and gives it back on return. Standard and Python exceptions are turned
  // into an EvalError, so the search sees a failed evaluation rather than an exception passing
  // through it.
  std::optional<self_play::EvalError> infer_position(const tarnex::Game& game, const self_play::Planes& planes,
                                                     std::uint8_t player, self_play::NetworkReply& reply) override {
    // One request: 2,000 floats for the five planes, 4,484 for format 2.
    std::vector<float> flat(runner::input_floats(format_));
    try {
      if (format_ == runner::kFormatRich) {
        runner::write_rich(game, planes, flat.data());
      } else {
        // Lays the planes back to back, 400 floats apiece: plane 3 starts at index 1,200.
        for (std::size_t k = 0; k < planes.size(); ++k)
          std::copy(planes[k].begin(), planes[k].end(), flat.begin() + static_cast<std::ptrdiff_t>(k * 400));
      }
    } catch (const std::exception& e) {
      // Returned before the lock is taken; no Python object is involved in building the request.
      return self_play::EvalError(e.what());
    }
    // Declared outside the try block so that the handlers below still hold the lock: they read the
    // Python exception's type and text.
    nb::gil_scoped_acquire locked;
    try {
      nb::object result;
      if (format_ == runner::kFormatRich) {
        // Read before flat is moved into the array, since its size is gone afterwards.
        const std::size_t floats = flat.size();
        std::vector<std::int64_t> players{player};
        result = evaluate_(owned_array(std::move(flat), {1, floats}), owned_array(std::move(players), {1}));
      } else {
        // The array owns the request's memory, so the evaluator may keep it after it returns.
        result = evaluate_(owned_array(std::move(flat), {1, 5, 20, 20}));
      }
      nb::module_ np = nb::module_::import_("numpy");
      // Turns one part of the reply into exactly size floats. Flattening makes (1, 400) and (400,)
      // equal; the count is what is checked, not the shape.
      auto rows = [&](nb::handle h, std::size_t size, const char* what) {
        nb::object a = np.attr("ascontiguousarray")(h, "float32").attr("reshape")(-1);
        auto v = nb::cast<nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(a);
        if (v.shape(0) != size)
          throw std::runtime_error("the network gave " + std::to_string(v.shape(0)) + " " + what);
        // Copied out because the converted array may be a temporary that goes when this lambda
        // returns.
        return std::vector<float>(v.data(), v.data() + size);
      };
      nb::tuple pair = nb::cast<nb::tuple>(result);
      if (pair.size() != 2) throw std::runtime_error("the network must reply (logits, values)");
      const std::vector<float> logits = rows(pair[0], 400, "logits, not 400");
      const std::vector<float> values = rows(pair[1], 4, "values, not 4");
      // Both parts have been converted and counted by now, so a bad values part cannot leave reply
      // half written.
      std::copy(logits.begin(), logits.end(), reply.logits.begin());
      reply.logit_count = 400;
      std::copy(values.begin(), values.end(), reply.values.begin());
      reply.value_count = 4;
      return std::nullopt;
    } catch (nb::python_error& e) {
      // The exception's type and message: its text with the traceback is many lines.
      const std::string text = nb::cast<std::string>(nb::str(e.type().attr("__name__"))) + ": " +
                               nb::cast<std::string>(nb::str(e.value()));
      // Keeps the first line of a message of several lines. Without a line break find gives npos
      // and the whole text is kept.
      return self_play::EvalError(text.substr(0, text.find('\n')));
    } catch (const std::exception& e) {
      // Also catches the errors thrown above for a wrong count or a reply that is not a pair.
      return self_play::EvalError(e.what());
    }
  }

 private:
  // Dropping this reference needs the interpreter lock, which decides the order of declarations in
  // search_position_py.
  nb::callable evaluate_;
  int format_;
};

// The input of format `format` of the position before every move of `cells` (picked from the start), as
// (M, input_floats) uint8.
nb::object position_features_py(const std::vector<std::int64_t>& cells, int format) {
  // Plays the picks one after another and records the input before each, so row 0 is the starting
  // position and the position after the last pick is not included.
  const std::size_t floats = runner::input_floats(format);
  // One byte per input number: 3 picks in format 1 take 6,000 bytes.
  std::vector<std::uint8_t> out(cells.size() * floats);
  // One float row reused for each position, then reduced to bytes below.
  std::vector<float> row(floats);
  {
    // The replay uses C++ data alone. The errors thrown in this block are C++ exceptions that need
    // no lock while thrown, and leaving the block takes the lock back before Python sees them.
    nb::gil_scoped_release unlocked;
    tarnex::Game game;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // Asked before the input is built, because a finished game has no player to move. With picks
      // 0 to i-1 ending the game, pick i is the one named.
      if (game.over()) throw nb::value_error(("pick " + std::to_string(i) + " comes after the game's end").c_str());
      // Taken before pick i is applied below; the order of the two steps is what makes row i the
      // input that led to that pick.
      const self_play::Planes planes = self_play::get_representation(game);
      if (format == runner::kFormatRich) {
        runner::write_rich(game, planes, row.data());
      } else {
        for (std::size_t k = 0; k < planes.size(); ++k)
          std::copy(planes[k].begin(), planes[k].end(), row.begin() + k * 400);
      }
      std::uint8_t* o = out.data() + i * floats;
      // Stores whether the number is non-zero, so a fraction such as 0.5 would become 1.
      for (std::size_t j = 0; j < floats; ++j) o[j] = row[j] != 0.0f ? 1 : 0;
      const std::int64_t c = cells[i];
      // The range test comes first and short-circuits: a negative cell cast to uint64 would become
      // a huge number before reaching apply. The last pick may end the game, since over() is asked
      // at the start of a turn of the loop.
      if (c < 0 || c >= 400 || game.apply(static_cast<std::uint64_t>(c)) != tarnex::ApplyStatus::Ok)
        throw nb::value_error(
            ("pick " + std::to_string(i) + " (cell " + std::to_string(c) + ") is not legal there").c_str());
    }
  }
  // An empty list of picks gives an array of shape (0, floats).
  return owned_array(std::move(out), {cells.size(), floats});
}

// Declared ahead of their definitions because request_after_py uses both.
std::vector<std::uint32_t> read_cells(const std::vector<std::int64_t>& cells);
std::vector<std::int32_t> read_pieces(const std::vector<std::int64_t>& pieces);

// The input of format `format` of the position after `cells` (pieces as for search_position), as
// (input_floats,) float32.
nb::object request_after_py(const std::vector<std::int64_t>& cells, int format,
                            const std::vector<std::int64_t>& pieces) {
  // Also refuses an unknown format before the game is replayed.
  const std::size_t floats = runner::input_floats(format);
  std::vector<float> out(floats);
  const std::vector<std::int32_t> ends = read_pieces(pieces);
  // Replays the whole list at once with the interpreter lock held, unlike position_features_py,
  // which releases it for its loop.
  const tarnex::Game game = runner::replay_cells(read_cells(cells), ends);
  // The position after the last cell is the one wanted, so here a final pick that ends the game is
  // an error, while position_features_py accepts it.
  if (game.over()) throw nb::value_error("the game is over: nobody is to move");
  const self_play::Planes planes = self_play::get_representation(game);
  if (format == runner::kFormatRich) {
    runner::write_rich(game, planes, out.data());
  } else {
    for (std::size_t k = 0; k < planes.size(); ++k)
      std::copy(planes[k].begin(), planes[k].end(), out.begin() + k * 400);
  }
  return owned_array(std::move(out), {floats});
}

// Checks that the cells lie on the board (0 to 399) and narrows them. Whether a cell is legal in
// its position is left to the replay.
std::vector<std::uint32_t> read_cells(const std::vector<std::int64_t>& cells) {
  std::vector<std::uint32_t> out;
  out.reserve(cells.size());
  for (std::int64_t c : cells) {
    // Tested on the signed 64-bit number, before the cast: -1 would otherwise become
    // 4,294,967,295.
    if (c < 0 || c >= 400) throw nb::value_error(("cell " + std::to_string(c) + " is not on the board").c_str());
    out.push_back(static_cast<std::uint32_t>(c));
  }
  return out;
}

// Checks the range and narrows, keeping -1 as the mark for no piece. An empty list stays empty,
// and the length is not compared with the number of cells here.
std::vector<std::int32_t> read_pieces(const std::vector<std::int64_t>& pieces) {
  std::vector<std::int32_t> out;
  out.reserve(pieces.size());
  for (std::int64_t p : pieces) {
    if (p < runner::kNoPiece || p >= 21)
      throw nb::value_error(("piece position " + std::to_string(p) + " is not one of 0..20 (or -1 for none)").c_str());
    out.push_back(static_cast<std::int32_t>(p));
  }
  return out;
}

// Reads the Python arguments with the lock held, searches with it released, and builds the result
// arrays once it is back. During the search PyNetwork takes the lock for each evaluation and
// releases it again, so other Python threads can run in between.
nb::object search_position_py(const std::vector<std::int64_t>& cells, nb::handle config, nb::callable evaluate,
                              bool noise, std::optional<std::uint64_t> seed, int input_format,
                              const std::vector<std::int64_t>& pieces) {
  // Converted before the search starts, as casts and their errors belong to the part that holds
  // the interpreter lock.
  const std::vector<std::uint32_t> picks = read_cells(cells);
  const std::vector<std::int32_t> ends = read_pieces(pieces);
  const self_play::Config c = read_config(config);
  runner::input_floats(input_format);  // refuses an unknown format
  // Declared outside the try block so that the result is still there after the network is gone and
  // the lock is back.
  runner::PositionSearch found;
  try {
    // Must stay above the release of the lock: locals are destroyed in reverse order, so the lock
    // is taken back before the network drops its reference to the callable.
    PyNetwork network(std::move(evaluate), input_format);
    nb::gil_scoped_release unlocked;
    found = runner::search_position(picks, c, network, noise, seed, ends);
  } catch (const std::invalid_argument& e) {
    // By the time a handler runs, unwinding has already taken the lock back.
    throw nb::value_error(e.what());
  } catch (const self_play::GameStopped& e) {
    // A search that was stopped surfaces in Python as RuntimeError with the error's text.
    throw std::runtime_error(e.error().debug_text());
  }
  std::vector<std::int32_t> child_cells;
  std::vector<float> priors, qs;
  std::vector<std::int32_t> visits;
  // Fills four parallel lists: index i describes the same child in each of them.
  for (const self_play::ChildSearch& child : found.root.children) {
    child_cells.push_back(child.cell);
    priors.push_back(child.prior);
    visits.push_back(static_cast<std::int32_t>(child.visits));
    qs.push_back(child.q);
  }
  // Read before the lists are moved into arrays, since child_cells is moved first in the text and
  // its size is used four times.
  const std::size_t n = child_cells.size();
  return nb::make_tuple(found.cell, found.root.value, found.root.visits, owned_array(std::move(child_cells), {n}),
                        owned_array(std::move(priors), {n}), owned_array(std::move(visits), {n}),
                        owned_array(std::move(qs), {n}));
}

// Picks a cell by name without a config or a network, and runs with the interpreter lock held
// throughout.
std::uint32_t search_free_cell_py(const std::string& name, const std::vector<std::int64_t>& cells,
                                  std::optional<std::uint64_t> seed, const std::vector<std::int64_t>& pieces) {
  // Empty for an unknown name, which is refused before the cells are looked at.
  const auto kind = runner::search_free_from_name(name);
  if (!kind) throw nb::value_error(("no player without a search is called " + name).c_str());
  const std::vector<std::uint32_t> picks = read_cells(cells);
  const std::vector<std::int32_t> ends = read_pieces(pieces);
  try {
    return runner::search_free_cell(*kind, picks, seed, ends);
  } catch (const std::invalid_argument& e) {
    throw nb::value_error(e.what());
  }
}

struct PySource;

struct PyRunner {
  // Shared with the sources and frame batches, so a run stays alive while a server still holds one
  // of them.
  std::shared_ptr<runner::GameRunner> runner;

  // Gives up the interpreter lock for the whole call, because the join can last and Python threads
  // serving the run need the lock to finish their work.
  void close() {
    nb::gil_scoped_release unlocked;
    // Has to come before join(): without a stop the join would wait until the run ends by itself,
    // which may never happen if nobody answers the games' requests.
    runner->stop("the native run was closed");
    runner->join();
  }
};

// The server end of one network of a run.
struct PySource {
  // Keeps the run alive as long as its source is in use, and lets close() stop it.
  std::shared_ptr<runner::GameRunner> runner;
  // The queue of one network in one pipeline, the pair that source() was asked for.
  std::shared_ptr<runner::Exchange> exchange;
  std::size_t network;

  void send_replies(nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> ids, Rows2 logits,
                    Rows2 values,
                    nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> generations) {
    const std::size_t n = ids.shape(0);
    // Logits may have fewer than 400 columns and values more than 4; the true widths are passed on
    // as the row strides. Ids and generations must match the rows one to one, as the exchange gets
    // bare pointers.
    if (logits.shape(0) != n || values.shape(0) != n || generations.shape(0) != n ||
        logits.shape(1) > runner::kLogits || values.shape(1) < runner::kValues)
      throw nb::value_error("replies must be (B, <=400) logits and (B, >=4) values for B ids and generations");
    // Both checks cover the whole batch before the exchange is called, so a NaN in the last row
    // keeps the first row from being delivered as well.
    refuse_non_finite(logits.data(), n, logits.shape(1), logits.shape(1), "logits");
    // Checks the first 4 values of a row; further columns are stepped over and may hold anything.
    refuse_non_finite(values.data(), n, values.shape(1), runner::kValues, "values");
    // Short and never blocked: done with the interpreter lock held (see next_batch).
    // A row the exchange could not deliver is dropped: its game has left.
    exchange->send_replies(ids.data(), generations.data(), n, logits.data(), logits.shape(1), values.data(),
                           values.shape(1));
  }

  // A server that closes its source (it failed, or the run is over) ends the
  // whole run: every game waiting on any network wakes.
  void close(const std::string& message) { runner->stop(message); }  // short: with the lock held
};

// A source's batches in the mover's frame, served through its network's cache.
struct PyFrameBatches {
  // Keeps the run alive while a server still works on its batches.
  std::shared_ptr<runner::GameRunner> runner;
  std::shared_ptr<runner::FrameBatches> batches;
};

// Declared here because the wait methods below build their results with these two before they are
// defined.
nb::object finished_to_python(runner::FinishedGame&& g);
nb::object batch_to_python(runner::Batch&& batch, std::size_t floats);

// NativeSource.next_batch, the one long wait of an inference thread, is a plain
// CPython method, as the compiled transport's waits are (transport_module.cpp
// tells why): at interpreter exit a daemon thread that takes the interpreter
// lock back is ended by a forced unwind, which aborts the process when it meets
// a noexcept frame (the destructor of nb::gil_scoped_release) or nanobind's
// catch-all. Here the lock is retaken by a plain call and no handler below is a
// catch-all, so the unwind leaves the thread cleanly.
PyObject* closed_type = nullptr;  // TransportClosed

// Runs body (a new reference, or nullptr with an exception set) and turns the
// C++ exceptions thrown below into Python ones; the forced unwind is none of
// them and goes on.
template <class Body>
PyObject* guarded(Body&& body) {
  // The order of the handlers matters: python_error and bad_alloc are std::exceptions too, and the
  // last handler would turn them into a plain RuntimeError if it came first.
  try {
    return body();
  } catch (nb::python_error& e) {
    // Puts the caught error back as the thread's pending Python error, keeping its type and
    // traceback.
    e.restore();
  } catch (runner::ExchangeClosed& e) {
    // closed_type is filled in when the module is initialised, before Python can reach a method
    // that uses it.
    PyErr_SetString(closed_type, e.what());
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  // Each handler has left a Python error pending; a null result tells CPython to raise it.
  return nullptr;
}

// wait() with the interpreter lock released; its exception is rethrown once
// the lock is back, which a plain call takes.
template <class Wait>
auto without_lock(Wait&& wait) -> decltype(wait()) {
  // Holds the exception until the lock is back, because the handlers in guarded() call the Python
  // C API.
  std::exception_ptr error;
  // Made before the wait, so the result type must have a default constructor, as a batch, a count
  // and an optional do.
  decltype(wait()) result{};
  // From here to the restore, wait() may use C++ data alone; touching a Python object would race
  // with other threads.
  PyThreadState* state = PyEval_SaveThread();
  try {
    result = wait();
  } catch (std::exception&) {  // not a catch-all: the forced unwind passes
    error = std::current_exception();
  }
  // Runs after a normal end and after a caught exception alike, so the caller gets the lock back
  // either way.
  PyEval_RestoreThread(state);
  if (error) std::rethrow_exception(error);
  return result;
}

// Used by the plain CPython methods in place of nb::value_error, which guarded() would catch as a
// std::exception and report as RuntimeError.
[[noreturn]] void raise_value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  throw nb::python_error();
}

// Seconds from a Python number: negative or NaN is refused.
std::chrono::nanoseconds read_seconds(PyObject* obj) {
  // Accepts what Python can turn into a float, so an int works too, while None raises TypeError.
  const double s = PyFloat_AsDouble(obj);
  // -1.0 is both the error mark and a possible number, so the pending error decides; a real -1.0
  // goes on to the range test.
  if (s == -1.0 && PyErr_Occurred()) throw nb::python_error();
  // Repeats the test of seconds_to_ns so that a bad timeout comes out of guarded() as ValueError.
  // The negation refuses NaN as well.
  if (!(s >= 0.0)) raise_value_error("timeouts must be non-negative seconds");
  return seconds_to_ns(s);
}

// Gets the C++ object inside a Python one, for methods that bypass nanobind's own argument
// handling.
template <class T>
T& self_as(PyObject* self) {
  // An object made by __new__ without __init__ has memory but no constructed T in it, and reading
  // its members would be undefined.
  if (!nb::inst_ready(self)) {
    PyErr_SetString(PyExc_TypeError, "the object is not initialised");
    throw nb::python_error();
  }
  return *nb::inst_ptr<T>(self);
}

// The arguments of a wait for a batch: max_batch, gather_timeout and idle_timeout (None: none).
struct BatchWait {
  // A parsed wait holds at least 1 here; the zero is just the state before parsing.
  std::size_t max_batch = 0;
  std::chrono::nanoseconds gather{};
  // Empty when Python passed None or left the argument out, which means no limit on the wait for a
  // first request.
  std::optional<std::chrono::nanoseconds> idle;
};

// Parses (max_batch, gather_timeout, idle_timeout=None); false with a Python error set. format: the
// parse format naming the method, e.g. "nO|O:next_batch".
bool parse_batch_wait(PyObject* args, PyObject* kwargs, const char* format, BatchWait& wait) {
  // In the order of the format's letters, ended by a null pointer: n is max_batch, O is
  // gather_timeout, and the O after the bar is the optional idle_timeout.
  static const char* keywords[] = {"max_batch", "gather_timeout", "idle_timeout", nullptr};
  // Signed, as the n format requires, so a negative number is still seen as negative by the test
  // below.
  Py_ssize_t max_batch = 0;
  PyObject* gather_obj = nullptr;
  // Stays None when the argument is left out, so leaving it out and passing None mean the same.
  PyObject* idle_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &max_batch, &gather_obj,
                                   &idle_obj))
    return false;
  // Besides returning false, this function reports errors by throwing, so it has to be called
  // inside guarded(). The test comes before the cast, which would turn -1 into a huge count.
  if (max_batch < 1) raise_value_error("max_batch must be at least 1");
  wait.max_batch = static_cast<std::size_t>(max_batch);
  // Read from borrowed references that the call's own arguments keep alive.
  wait.gather = read_seconds(gather_obj);
  if (idle_obj != Py_None) wait.idle = read_seconds(idle_obj);
  return true;
}

// Parses with the lock held, waits without it, and builds the arrays after it is back; guarded()
// turns what is thrown on the way into a Python error.
PyObject* source_next_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BatchWait wait;
    // The parser has already set the Python error when it returns false.
    if (!parse_batch_wait(args, kwargs, "nO|O:next_batch", wait)) return nullptr;
    // Held by this call: the source (self) may lose its last other reference meanwhile.
    const std::shared_ptr<runner::Exchange> exchange = self_as<PySource>(self).exchange;
    // The lambda uses the local shared pointer and the parsed numbers, and no Python object, as
    // without_lock requires.
    runner::Batch batch = without_lock([&] { return exchange->next_batch(wait.max_batch, wait.gather, wait.idle); });
    // release() passes the new reference on to CPython instead of dropping it at the end of the
    // statement.
    return batch_to_python(std::move(batch), exchange->request_floats()).release().ptr();
  });
}

// The arrays of a batch as next_batch gives them: (ids, requests, generations, players).
// n requests of `floats` each as a NumPy array that owns them (new[]): (n, 5, 20, 20) five planes,
// else (n, floats) rows.
nb::object requests_array(float* data, std::size_t n, std::size_t floats) {
  // Takes ownership of data at once. The capsule frees it with delete[], so the pointer must come
  // from new float[].
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<float*>(p); });
  // 2,000 floats are 5 * 20 * 20, so such a request is shown as planes; other sizes stay flat.
  if (floats == runner::kRequestFloats)
    return nb::ndarray<nb::numpy, float, nb::ndim<4>>(data, {n, 5, 20, 20}, owner).cast();
  return nb::ndarray<nb::numpy, float, nb::ndim<2>>(data, {n, floats}, owner).cast();
}

// Empties the batch into NumPy arrays without copying the numbers; ids, generations and players
// have one entry per row of the requests.
nb::object batch_to_python(runner::Batch&& batch, std::size_t floats) {
  // Read before ids is moved into its array; it gives the row count for the four arrays.
  const std::size_t n = batch.ids.size();
  // A batch without planes, as when the idle time ran out, still needs memory that the capsule can
  // free. The single float is not visible, as the shape has 0 rows.
  float* planes = batch.planes ? batch.planes.release() : new float[1];
  return nb::make_tuple(owned_array(std::move(batch.ids), {n}), requests_array(planes, n, floats),
                        owned_array(std::move(batch.generations), {n}), owned_array(std::move(batch.players), {n}));
}

// FrameBatches.next, the wait of a server in the mover's frame: a plain CPython
// method for the reasons source_next_batch is one.
PyObject* frame_batches_next(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Differs from source_next_batch in what crosses to Python: just the row count. The requests
  // stay inside the FrameBatches object until plan, board_batch or drop deals with them.
  return guarded([&]() -> PyObject* {
    BatchWait wait;
    if (!parse_batch_wait(args, kwargs, "nO|O:next", wait)) return nullptr;
    // Held by this call, as in source_next_batch.
    const std::shared_ptr<runner::FrameBatches> batches = self_as<PyFrameBatches>(self).batches;
    // Taking and turning the requests both happen inside this call, without the interpreter lock.
    const std::size_t rows = without_lock([&] { return batches->next(wait.max_batch, wait.gather, wait.idle); });
    return PyLong_FromSize_t(rows);
  });
}

// The function takes three arguments while PyCFunction has two; METH_KEYWORDS makes CPython call
// it with three, and the cast through void (*)() keeps compilers from warning. The definition must
// stay at a fixed address, because the descriptor made from it keeps a pointer to it.
PyMethodDef frame_batches_next_def = {
    "next", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(frame_batches_next)),
    METH_VARARGS | METH_KEYWORDS,
    "next($self, max_batch, gather_timeout, idle_timeout=None)\n--\n\n"
    "Waits (without the interpreter lock) as NativeSource.next_batch and takes the batch, each request turned to "
    "the frame of its player to move as it leaves the exchange. Returns the rows taken (0: idle_timeout ran out). "
    "Then plan() (or board_batch()) serves it."};

// Python's text of a shape: (), (3,), (3, 400).
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string text = "(";
  // The separator goes before each number except the first, so there is none at the end.
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// Python's name of obj's type (ndarray, NoneType).
std::string python_type_name(nb::handle obj) {
  // Py_TYPE gives a borrowed reference, which a handle wraps without taking ownership.
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// One part of a network's reply as float32 numbers in C order.
struct ReplyPart {
  nb::object held;  // the array read (a converted copy, when the reply was not float32 in C order)
  // Points into held and is valid just as long as held is.
  const float* data = nullptr;
  // A copy of the array's shape, which frame_batches_reply may rewrite to add a missing row axis.
  std::vector<std::size_t> shape;
};

using FloatRows = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;

// Reads obj into part; false when it is not numbers (complex, or anything numpy cannot make float32 of).
bool read_reply_part(nb::handle obj, ReplyPart& part) {
  // Tries the array as it is first. With conversion off, the cast succeeds for float32 in C order
  // on the CPU, the usual case, and no number is copied.
  FloatRows array;
  if (!nb::try_cast(obj, array, false)) {
    nb::module_ np = nb::module_::import_("numpy");
    // Asked first because NumPy would turn complex numbers into float32 by dropping the imaginary
    // part with no more than a warning.
    if (nb::cast<bool>(np.attr("iscomplexobj")(obj))) return false;
    try {
      // Converts lists, other number types and strided arrays. A bare number comes back with shape
      // (1,), since ascontiguousarray gives at least one dimension.
      part.held = np.attr("ascontiguousarray")(obj, "float32");
    } catch (nb::python_error& e) {
      // These three mean that the object does not hold usable numbers. Other errors, such as
      // KeyboardInterrupt or MemoryError, are not about the reply and go on to the caller.
      if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError)) return false;
      throw;
    }
    array = nb::cast<FloatRows>(part.held, false);
  } else {
    // Takes a reference of its own, so data stays valid even if the reply object is changed while
    // the part is in use.
    part.held = nb::borrow(obj);
  }
  part.data = array.data();
  part.shape.assign(array.shape_ptr(), array.shape_ptr() + array.ndim());
  return true;
}

// FrameBatches.reply: the network's reply (logits, values) for the planned rows, checked as checked_replies checks
// a reply. Returns None once delivered, or the text that follows "the network <name> " for a reply that is not
// usable (nothing is delivered then).
nb::object frame_batches_reply(PyFrameBatches& self, nb::handle reply, double value_limit) {
  // Checks the form of the reply step by step: a pair, numbers, then shapes. The first fault drops
  // the batch and returns its text; a reply of the right form goes to batches.reply(), which
  // checks the numbers and delivers.
  runner::FrameBatches& batches = *self.batches;
  // A call out of order is an error of the caller and not of the network, so it throws instead of
  // returning a text.
  if (!batches.planned()) throw runner::ProtocolError("no batch is waiting for the network's reply");
  // The rows sent to the network, which can be fewer than the rows taken when the cache answered
  // some.
  const std::size_t n = batches.planned_rows();
  // Accepts a tuple or a list and nothing else: a NumPy array of two rows also has length 2, but
  // is refused.
  const bool sequence = PyTuple_Check(reply.ptr()) || PyList_Check(reply.ptr());
  if (!sequence || PySequence_Size(reply.ptr()) != 2) {
    // Lets go of the batch before reporting, so that no unanswered batch stays in hand after an
    // unusable reply.
    batches.drop();
    const std::string type = python_type_name(reply);
    // A tuple of three gives "replied a tuple of 3, not a pair (logits, values)"; None gives
    // "replied a NoneType, not a pair (logits, values)".
    return nb::str(("replied a " + type + (sequence ? " of " + std::to_string(PySequence_Size(reply.ptr())) : "") +
                    ", not a pair (logits, values)")
                       .c_str());
  }
  // PySequence_GetItem returns a new reference, or null with an error set, so it is taken over
  // with steal and tested below.
  const nb::object logits = nb::steal(PySequence_GetItem(reply.ptr(), 0));
  const nb::object values = nb::steal(PySequence_GetItem(reply.ptr(), 1));
  if (!logits.is_valid() || !values.is_valid()) throw nb::python_error();
  // The parts hold their arrays until the end of the function, past the delivery that reads their
  // data pointers.
  ReplyPart parts[2];
  const std::pair<const char*, nb::handle> given[2] = {{"logits", logits}, {"values", values}};
  const std::size_t widths[2] = {runner::kLogits, runner::kValues};
  for (int i = 0; i < 2; ++i) {
    if (!read_reply_part(given[i].second, parts[i])) {
      batches.drop();
      return nb::str(("replied " + std::string(given[i].first) + " that are not numbers (a " +
                      python_type_name(given[i].second) + ")")
                         .c_str());
    }
    // For a single planned row the network may leave out the row axis: (400,) is read as (1, 400).
    // With 2 planned rows the same shape stays as it is and is refused below.
    if (parts[i].shape == std::vector<std::size_t>{widths[i]} && n == 1) parts[i].shape = {1, widths[i]};
  }
  // Compared in full before the pointers are handed over, because batches.reply() receives no
  // sizes.
  if (parts[0].shape != std::vector<std::size_t>{n, runner::kLogits} ||
      parts[1].shape != std::vector<std::size_t>{n, runner::kValues}) {
    batches.drop();
    const std::string b = std::to_string(n);
    return nb::str(("returned logits " + shape_text(parts[0].shape) + " and values " + shape_text(parts[1].shape) +
                    " for a batch of " + b + "; expected (" + b + ", 400) and (" + b + ", 4)")
                       .c_str());
  }
  // Short and never blocked: with the lock held, as send_replies.
  if (auto problem = batches.reply(parts[0].data, parts[1].data, value_limit))
    return nb::str(("answered " + *problem).c_str());
  // None stands for a delivered batch; the texts above stand for a reply that was not used.
  return nb::none();
}

// What makes (B, 400) logits and (B, 4) values unusable for a search (runner/src/mover_frame.hpp), or None.
nb::object unusable_replies_py(FloatRows logits, FloatRows values, double value_limit) {
  // A stand-by 0 when logits is not two-dimensional, so that shape(0) is not read from an array
  // without axes; the test below refuses that array anyway.
  const std::size_t rows = logits.ndim() == 2 ? logits.shape(0) : 0;
  if (logits.ndim() != 2 || logits.shape(1) != runner::kLogits || values.ndim() != 2 || values.shape(0) != rows ||
      values.shape(1) != runner::kValues)
    throw nb::value_error("replies must be (B, 400) logits and (B, 4) values");
  // The optional holds the description of what is wrong, and is empty when the rows can be used.
  if (auto problem = runner::unusable_replies(logits.data(), values.data(), rows, value_limit))
    return nb::str(problem->c_str());
  return nb::none();
}

// Requests (B, input_floats(format)) float32 turned to the frame of players[b] (runner/src/mover_frame.hpp).
nb::object requests_to_mover_frame_py(FloatRows requests, const std::vector<std::int64_t>& players, int format) {
  // Throws for an unknown format before any size is compared.
  const std::size_t floats = runner::input_floats(format);
  const std::size_t rows = players.size();
  // Compares the total size and not the shape, so (B, 5, 20, 20), (B, 2000) and a flat array are
  // all accepted. Two players in format 1 need 4,000 numbers.
  if (requests.size() != rows * floats)
    throw nb::value_error(("requests must be " + std::to_string(rows) + " rows of " + std::to_string(floats) +
                           " values, one per player")
                              .c_str());
  std::vector<float> out(rows * floats);
  for (std::size_t r = 0; r < rows; ++r) {
    // Tested before the cast to uint8, in which 256 would become 0 and pass for a real player.
    if (players[r] < 0 || players[r] > 3) throw nb::value_error("players must be in 0..3");
    // Row r is turned by its own player, from r * floats in the input to the same place in the
    // output, so rows of different players can be mixed.
    runner::request_to_mover_frame(requests.data() + r * floats, out.data() + r * floats, format,
                                   static_cast<std::uint8_t>(players[r]));
  }
  // The result is flat per row whatever shape the requests came in.
  return owned_array(std::move(out), {rows, floats});
}

// A network's (B, 400) logits in the mover's frame and (B, 4) mover-first values, in the board's orientation and
// the reply's order.
nb::tuple replies_from_mover_frame_py(FloatRows logits, FloatRows values, const std::vector<std::int64_t>& players) {
  // The number of players sets the number of rows; logits and values are measured against it by
  // total size, so their shape is free.
  const std::size_t rows = players.size();
  if (logits.size() != rows * runner::kLogits || values.size() != rows * runner::kValues)
    throw nb::value_error("replies must be (B, 400) logits and (B, 4) values for B players");
  std::vector<float> out_logits(rows * runner::kLogits), out_values(rows * runner::kValues);
  for (std::size_t r = 0; r < rows; ++r) {
    // Checked for each row before its cast, as in requests_to_mover_frame_py.
    if (players[r] < 0 || players[r] > 3) throw nb::value_error("players must be in 0..3");
    const auto p = static_cast<std::uint8_t>(players[r]);
    // Logits are turned on the board and values are reordered among the players; both must use the
    // same p, or the two halves of a row would describe different movers.
    runner::logits_from_mover_frame(logits.data() + r * runner::kLogits, out_logits.data() + r * runner::kLogits, p);
    runner::values_to_reply(values.data() + r * runner::kValues, out_values.data() + r * runner::kValues, p);
  }
  return nb::make_tuple(owned_array(std::move(out_logits), {rows, runner::kLogits}),
                        owned_array(std::move(out_values), {rows, runner::kValues}));
}

// GameRunner.next_finished, a wait too (a collector thread may be a daemon).
PyObject* runner_next_finished(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Works like source_next_batch: arguments with the lock, the wait without it, the result with it
  // again.
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"timeout", nullptr};
    // There is no default, since the format has no optional part. None is not taken as "no limit"
    // but fails as a number.
    PyObject* timeout_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:next_finished", const_cast<char**>(keywords), &timeout_obj))
      return nullptr;
    const auto timeout = read_seconds(timeout_obj);
    // A reference of its own, so the run cannot be destroyed during the wait if Python drops the
    // runner object.
    const std::shared_ptr<runner::GameRunner> runner = self_as<PyRunner>(self).runner;
    // An empty optional means that no game was handed over in time, and becomes None below.
    std::optional<runner::FinishedGame> g = without_lock([&] { return runner->next_finished(timeout); });
    if (!g) Py_RETURN_NONE;
    return finished_to_python(std::move(*g)).release().ptr();
  });
}

PyMethodDef runner_next_finished_def = {
    "next_finished", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(runner_next_finished)),
    METH_VARARGS | METH_KEYWORDS,
    "next_finished($self, timeout)\n--\n\n"
    "Waits up to timeout seconds for a finished game: None, or (index, ok, stopped, error, history (M, 2) "
    "int32, policies (M, 400) float32, payoff (4,) float32, scores (4,) int32, seconds, root_values (M,) float32, "
    "root_visits (M,) int32, priors (M, 400) float32, q_values (M, 400) float32, full_search (M,) uint8); the "
    "last five describe each move's search root (the network's value for the mover there, the root's visits, the "
    "priors before noise, the children's mean values for the mover, NaN without a visit, and 1 for a full search, "
    "0 for a playout cap's cheap one)."};

// Puts a plain CPython method on a nanobind class. The descriptor refuses a self of another type,
// which is why self_as checks no more than that the object was initialised. def must outlive the
// class.
void add_method(nb::handle cls, PyMethodDef* def) {
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (descr == nullptr) throw nb::python_error();
  // steal takes over the new reference; the class then holds its own.
  nb::setattr(cls, def->ml_name, nb::steal(descr));
}

PyMethodDef source_next_batch_def = {
    "next_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(source_next_batch)),
    METH_VARARGS | METH_KEYWORDS,
    "next_batch($self, max_batch, gather_timeout, idle_timeout=None)\n--\n\n"
    "As Transport.next_batch, with the players to move: (ids int32 (B,), planes float32 (B, 5, 20, 20) (for a "
    "network of input format 2: its requests, (B, 4484)), generations uint64 (B,), players int8 (B,))."};

// Reads any Python iterable of (index, seats, seed) while the interpreter lock is held, so the
// runner gets plain C++ orders. An error in one item throws before a single order reaches the
// runner.
std::vector<runner::GameOrder> read_orders(nb::handle orders) {
  std::vector<runner::GameOrder> out;
  for (nb::handle item : orders) {
    // Seats are kept as objects at first, because numbers and names may be mixed within one game.
    // None as the seed becomes an empty optional.
    auto t = nb::cast<std::tuple<std::int64_t, std::vector<nb::object>, std::optional<std::uint64_t>>>(item);
    runner::GameOrder o;
    o.index = std::get<0>(t);
    const auto& seats = std::get<1>(t);
    if (seats.size() != runner::kSeats)
      throw nb::value_error("a game's seats are four network numbers or search-free player names");
    for (std::size_t seat = 0; seat < runner::kSeats; ++seat) {
      // A string sets search_free for the seat and a number sets seats; the other of the two keeps
      // its default. For example (0, 0, 1, "greedy") gives three network seats and one without a
      // search.
      if (nb::isinstance<nb::str>(seats[seat])) {
        const auto kind = runner::search_free_from_name(nb::cast<std::string>(seats[seat]));
        if (!kind) throw nb::value_error("a search-free seat is 'random' or 'greedy'");
        o.search_free[seat] = kind;
      } else {
        // Whether such a network exists is not checked here; the cast just refuses what is not a
        // fitting unsigned number.
        o.seats[seat] = nb::cast<std::uint32_t>(seats[seat]);
      }
    }
    o.seed = std::get<2>(t);
    out.push_back(o);
  }
  return out;
}

nb::object finished_to_python(runner::FinishedGame&& g) {
  // The history is flat with two numbers per move, so 120 numbers are 60 moves. It is read before
  // history is moved out below, and the per-move arrays rely on it: each must hold moves entries,
  // or moves * 400.
  const std::size_t moves = g.history.size() / 2;
  // Copied into vectors because owned_array takes over a vector; there are just four numbers in
  // each.
  std::vector<float> payoff(g.payoff.begin(), g.payoff.end());
  std::vector<std::int32_t> score(g.score.begin(), g.score.end());
  // The order of this tuple is what Python unpacks, and it is described in the text of
  // next_finished; the two have to change together.
  return nb::make_tuple(g.index, g.ok, g.stopped, g.error, owned_array(std::move(g.history), {moves, 2}),
                        owned_array(std::move(g.policies), {moves, runner::kLogits}),
                        owned_array(std::move(payoff), {runner::kSeats}),
                        owned_array(std::move(score), {runner::kSeats}), g.seconds,
                        owned_array(std::move(g.root_values), {moves}),
                        owned_array(std::move(g.root_visits), {moves}),
                        owned_array(std::move(g.priors), {moves, runner::kLogits}),
                        owned_array(std::move(g.q_values), {moves, runner::kLogits}),
                        owned_array(std::move(g.full_search), {moves}));
}

}  // namespace

NB_MODULE(_native, m) {
  m.doc() = "Native self-play games on C++ threads and the evaluation cache of a run.";
  // A cache or a run still held by a daemon inference thread when the
  // interpreter exits is not a leak of ours; say nothing about it then.
  nb::set_leak_warnings(false);
  // A closed exchange is the transport's TransportClosed, which the inference
  // server expects from every source.
  closed_type = nb::object(nb::module_::import_("tarnex_zero._transport").attr("TransportClosed")).release().ptr();
  // Serves the methods bound through nanobind. The plain CPython methods get the same result from
  // guarded(). Exceptions of other types pass through this function to the next translator.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const runner::ExchangeClosed& e) {
      PyErr_SetString(closed_type, e.what());
    }
  });

  nb::class_<PyCache>(m, "EvalCache",
                      "Network replies keyed by the exact planes (packed to 250 bytes), within a byte budget; "
                      "first in, first out per shard. Shared by every game and thread of a run.")
      .def(
          "__init__",
          [](PyCache* self, std::size_t budget_bytes, std::size_t shards, std::size_t floats) {
            // Checked before the cache is made; 0 would mean requests without content.
            if (floats == 0 || floats > runner::kMaxKeyFloats) throw nb::value_error("floats must be 1 to 4608");
            // Builds the object in memory that nanobind has already set aside, which is what a
            // hand-written __init__ has to do.
            new (self) PyCache{std::make_shared<runner::EvalCache>(budget_bytes, shards, floats)};
          },
          nb::arg("budget_bytes"), nb::arg("shards") = runner::EvalCache::kDefaultShards,
          nb::arg("floats") = runner::kPlaneFloats)
      .def_ro_static("entry_bytes", &runner::EvalCache::kEntryBytes,
                     "bytes per entry of a cache of the five planes, index included")
      .def_static("entry_bytes_for", &runner::EvalCache::entry_bytes_for, nb::arg("floats"),
                  "bytes per entry, index included, of a cache of requests of floats values")
      .def_prop_ro("floats", [](const PyCache& c) { return c.cache->floats(); }, "values of one request")
      .def_prop_ro("enabled", [](const PyCache& c) { return c.cache->enabled(); })
      .def_prop_ro("capacity", [](const PyCache& c) { return c.cache->capacity(); }, "entries it can hold")
      .def_prop_ro("shards", [](const PyCache& c) { return c.cache->shard_count(); })
      .def("__len__", [](const PyCache& c) { return c.cache->size(); })
      .def("clear", [](PyCache& c) { c.cache->clear(); }, "Forgets every entry (when the network changes).")
      .def_prop_ro(
          "stats",
          [](const PyCache& c) {
            // One stats() call supplies the four numbers, so the dictionary does not mix separate
            // readings.
            const auto s = c.cache->stats();
            nb::dict d;
            d["lookups"] = s.lookups;
            d["hits"] = s.hits;
            d["inserts"] = s.inserts;
            d["evictions"] = s.evictions;
            return d;
          },
          "lookups, hits, inserts and evictions so far")
      .def("plan", &plan_batch, nb::arg("planes"),
           "Starts serving a batch of (B, 5, 20, 20) float32 planes: rows the cache holds are answered, and "
           "plan.need lists the rows the network must evaluate (each distinct request once).");

  nb::class_<PyPlan>(m, "CachePlan", "One batch being served through an EvalCache.")
      .def_prop_ro("need", &PyPlan::need, "rows (int64, ascending) to evaluate with the network")
      .def_prop_ro("rows", [](const PyPlan& p) { return p.plan.rows; })
      .def_prop_ro("hits", [](const PyPlan& p) { return p.plan.hits; }, "rows answered by the cache")
      .def_prop_ro("duplicates", [](const PyPlan& p) { return p.plan.duplicates; },
                   "rows answered by an identical earlier row of the batch")
      .def("complete", &PyPlan::complete, nb::arg("logits"), nb::arg("values"),
           "Takes the network's (len(need), 400) logits and (len(need), 4) values, stores them in the cache and "
           "returns the whole batch's (B, 400) logits and (B, 4) values.");

  // Kept in a variable because next_batch is added to the class afterwards.
  auto source = nb::class_<PySource>(m, "NativeSource", "The inference server's end of one network of a GameRunner.")
      .def_ro("network", &PySource::network)
      .def("send_replies", &PySource::send_replies, nb::arg("ids"), nb::arg("logits"), nb::arg("values"),
           nb::arg("generations"))
      .def("close", &PySource::close, nb::arg("message"), "Stops the whole run with message.")
      .def_prop_ro("closed", [](const PySource& s) { return s.exchange->closed(); })
      .def_prop_ro("served", [](const PySource& s) { return s.exchange->served(); })
      .def(
          "frame_batches",
          [](PySource& s, PyCache* cache) {
            try {
              // None for the cache arrives as a null pointer and is passed on as an empty shared
              // pointer. The request size follows from the format the run has for this network.
              return PyFrameBatches{s.runner, std::make_shared<runner::FrameBatches>(
                                                  s.exchange, cache ? cache->cache : nullptr,
                                                  s.runner->format(s.network))};
            } catch (const std::invalid_argument& e) {
              throw nb::value_error(e.what());
            }
          },
          nb::arg("cache").none(),
          "This source's batches for a network in the mover's frame, served through cache (its server's: the "
          "network's, or None). One server uses them in place of next_batch and send_replies.");
  // Added by hand and not with .def, so that the wait does not run below nanobind's own handlers.
  add_method(source, &source_next_batch_def);

  auto frame_batches =
      nb::class_<PyFrameBatches>(m, "FrameBatches",
                                 "A source's batches in the mover's frame: next() takes a batch (each request turned "
                                 "as it leaves the exchange), plan() serves it through the cache and gives the "
                                 "network's requests, reply() turns the network's answer back, checks it and "
                                 "delivers the batch.")
          .def_prop_ro("format", [](const PyFrameBatches& f) { return f.batches->format(); })
          .def(
              "plan",
              [](PyFrameBatches& f) -> nb::object {
                runner::FrameBatches& b = *f.batches;
                // The row count decides between the two results: 0 means there is nothing for the
                // network, and reply() must not be called for this batch.
                const std::size_t rows = b.plan();
                if (rows == 0) return nb::none();
                // Passes the buffer from its unique_ptr to the capsule inside requests_array,
                // which then frees it.
                return requests_array(b.release_input().release(), rows, b.request_floats());
              },
              "Serves the taken batch through the cache: the requests the network must evaluate, in its frame "
              "((M, 5, 20, 20) or (M, 4484) float32), or None when the cache answered every row (the batch is "
              "delivered then).")
          .def("reply", &frame_batches_reply, nb::arg("reply"), nb::arg("value_limit"),
               "The network's reply (logits (M, 400) in its frame, values (M, 4) mover-first) to the planned requests: "
               "turned back, put in the reply's order, checked and delivered with the rest of the batch. None, or "
               "what makes the reply unusable, as the text after 'the network <name> ' (nothing delivered then).")
          .def(
              "board_batch",
              [](PyFrameBatches& f) {
                runner::FrameBatches& b = *f.batches;
                return batch_to_python(b.board_batch(), b.request_floats());
              },
              "The taken batch, not planned, as NativeSource.next_batch gives one (the requests in the board's "
              "orientation), to be answered by NativeSource.send_replies.")
          .def("drop", [](PyFrameBatches& f) { f.batches->drop(); }, "Lets go of the batch in hand, unanswered.");
  add_method(frame_batches, &frame_batches_next_def);

  auto game_runner = nb::class_<PyRunner>(m, "GameRunner",
                       "Native self-play games on C++ threads (the interpreter lock is never taken by them).")
      .def(
          "__init__",
          [](PyRunner* self, nb::handle config, std::vector<PyCache*> caches, std::size_t in_flight,
             std::size_t threads, std::vector<bool> direct, std::vector<int> formats) {
            // The arguments are checked here, ahead of the constructor, so that mistakes show up
            // as ValueError before anything is built.
            if (in_flight == 0 || threads == 0) throw nb::value_error("in_flight and threads must be at least 1");
            // An empty list is the default and passes; a list that is given must have one entry
            // per network.
            if (!direct.empty() && direct.size() != caches.size())
              throw nb::value_error("direct names each network once");
            if (!formats.empty() && formats.size() != caches.size())
              throw nb::value_error("formats names each network once");
            // Called for its exception alone: an unknown format number is refused and the result
            // is not used.
            for (int f : formats) runner::input_floats(f);
            std::vector<std::shared_ptr<runner::EvalCache>> owned;
            // None in the list stands for a network without a cache. The runner shares the caches,
            // so Python may drop its own references.
            for (PyCache* c : caches) owned.push_back(c ? c->cache : nullptr);
            new (self) PyRunner{std::make_shared<runner::GameRunner>(read_config(config), std::move(owned),
                                                                     in_flight, threads, std::move(direct),
                                                                     std::move(formats))};
          },
          nb::arg("config"), nb::arg("caches"), nb::arg("in_flight"), nb::arg("threads"),
          nb::arg("direct") = std::vector<bool>{}, nb::arg("formats") = std::vector<int>{},
          "config: the six search settings; caches: one EvalCache per network; in_flight: games at once; "
          "threads: pipelines (C++ threads, each running its share of the games as fibers and batching their "
          "requests; at most in_flight); direct: per network, True for the uniform network, answered on the "
          "pipelines' threads without a source; formats: per network, its input format (1: the five planes, "
          "2: the feature builder's; empty: all 1), whose cache must be made for input_floats(format) values.")
      .def_prop_ro("networks", [](const PyRunner& r) { return r.runner->networks(); })
      .def_prop_ro("pipelines", [](const PyRunner& r) { return r.runner->pipelines(); })
      .def(
          "pipeline_games", [](const PyRunner& r, std::size_t pipeline) { return r.runner->pipeline_games(pipeline); },
          nb::arg("pipeline"), "the games pipeline runs at once (its largest batch per network)")
      .def(
          "source",
          [](PyRunner& r, std::size_t network, std::size_t pipeline) {
            // The range test comes first because the next line looks the network up by its number.
            if (network >= r.runner->networks() || pipeline >= r.runner->pipelines())
              throw nb::index_error("no such network or pipeline");
            // Requests of a direct network are answered on the pipelines' own threads, so a server
            // waiting on such a source would have nothing to serve.
            if (r.runner->direct(network)) throw nb::value_error("a direct network has no source");
            // The source holds the runner as well as the exchange, so it stays usable after Python
            // lets go of the runner.
            return PySource{r.runner, r.runner->exchange_ptr(network, pipeline), network};
          },
          nb::arg("network"), nb::arg("pipeline") = 0, "The server end of network in pipeline.")
      .def(
          "start",
          [](PyRunner& r, nb::handle orders, bool more) { r.runner->start(read_orders(orders), more); },
          nb::arg("orders"), nb::arg("more") = false,
          "Starts the games: an iterable of (index, (network of seat 0..3, or 'random' / 'greedy' for a seat "
          "played without a search), seed or None). more: add() may append games until end_orders(); without "
          "it the run is done once these games are.")
      .def(
          "add", [](PyRunner& r, nb::handle orders) { r.runner->add(read_orders(orders)); }, nb::arg("orders"),
          "Appends games (as start takes them) to a run started with more=True; RuntimeError before start, after "
          "end_orders() and once the run is stopped.")
      .def(
          "end_orders", [](PyRunner& r) { r.runner->end_orders(); },
          "No game will be added: the run is done once the games it holds are.")
      .def_prop_ro("done", [](const PyRunner& r) { return r.runner->done(); },
                   "every pipeline has left and every finished game was taken")
      .def(
          "stop",
          [](PyRunner& r, const std::string& message) {
            // The message is already a C++ string at this point, so nothing here needs the
            // interpreter lock.
            nb::gil_scoped_release unlocked;
            r.runner->stop(message);
          },
          nb::arg("message"), "No new game starts; every waiting game wakes and ends stopped.")
      .def_prop_ro("stopping", [](const PyRunner& r) { return r.runner->stopping(); })
      .def_prop_ro("stop_message", [](const PyRunner& r) { return r.runner->stop_message(); },
                   "the message of the stop (empty while the run goes on)")
      .def("close", &PyRunner::close, "Stops and waits for every pipeline.")
      .def_prop_ro(
          "counters",
          [](const PyRunner& r) {
            // Read in one call; the order of the tuple matches the text below.
            const auto c = r.runner->counters();
            return nb::make_tuple(c.moves, c.requests, c.cache_hits, c.direct);
          },
          "(moves played, evaluation requests, requests answered by the cache on the pipelines, requests "
          "answered there by a direct network)");
  // Added by hand for the same reason as next_batch of a source.
  add_method(game_runner, &runner_next_finished_def);

  m.def("search_position", &search_position_py, nb::arg("cells"), nb::arg("config"), nb::arg("evaluate"),
        nb::arg("noise"), nb::arg("seed") = nb::none(), nb::arg("input_format") = runner::kFormatPlanes,
        nb::arg("pieces") = std::vector<std::int64_t>{},
        "The tree search of the self-play games for the player to move after the cells picked from the start "
        "(pieces: empty, or per cell -1 or the piece position that ended its turn there): "
        "(cell to play, the network's value for the mover at the root, root visits, child cells (int32), priors "
        "before noise, visits (int32), mean values for the mover (NaN without a visit)). evaluate(planes (1, 5, 20, "
        "20)) -> (logits, values) is called on this thread with the interpreter lock; noise: the root's Dirichlet "
        "noise as the config gives it, else none. ValueError for a position that is over or unreachable. A network "
        "of input_format 2 is called evaluate(request (1, 4484), players (1,)).");
  m.def("unusable_replies", &unusable_replies_py, nb::arg("logits"), nb::arg("values"), nb::arg("value_limit"),
        "What makes a batch's (B, 400) logits and (B, 4) values unusable for a search (a NaN or an infinity, logits "
        "beyond what a float32 softmax holds, a value beyond +-value_limit), as the text after 'the network <name> "
        "answered ', or None.");
  m.def("requests_to_mover_frame", &requests_to_mover_frame_py, nb::arg("requests"), nb::arg("players"),
        nb::arg("format"),
        "(B, input_floats(format)) float32 requests turned to the frame of each row's player, as FrameBatches turns "
        "them.");
  m.def("replies_from_mover_frame", &replies_from_mover_frame_py, nb::arg("logits"), nb::arg("values"),
        nb::arg("players"),
        "A network's (B, 400) logits in the mover's frame and (B, 4) mover-first values in the board's orientation "
        "and the reply's order, as FrameBatches turns them back.");
  m.def("input_floats", &runner::input_floats, nb::arg("format"),
        "The floats of one request of an input format (1: the five planes, 2000; 2: 4484).");
  // Gives the position after the last cell, the one that position_features leaves out: for M cells
  // that function returns the inputs before picks 0 to M-1.
  m.def("request_after", &request_after_py, nb::arg("cells"), nb::arg("format"),
        nb::arg("pieces") = std::vector<std::int64_t>{},
        "The input of the format (board orientation) of the position after cells (pieces as for search_position), "
        "as (input_floats(format),) float32; ValueError for a pick that is not legal or a game that is over.");
  m.def("position_features", &position_features_py, nb::arg("cells"), nb::arg("format"),
        "The input of the format (as the native games send it, in the board's orientation) of the position "
        "before each pick of cells (from the start), as (M, input_floats(format)) uint8.");
  m.def("search_free_cell", &search_free_cell_py, nb::arg("name"), nb::arg("cells"), nb::arg("seed") = nb::none(),
        nb::arg("pieces") = std::vector<std::int64_t>{},
        "The next cell of 'random' or 'greedy' after the cells picked from the start (pieces as for "
        "search_position).");
  m.def("npz_archive", &npz_archive_py, nb::arg("arrays"), nb::arg("level"),
        "The bytes of an .npz archive (as np.savez_compressed writes, np.load reads) of (name, array) pairs in "
        "order, each C-contiguous array a deflated member name.npy, compressed at level (0-9) without the "
        "interpreter lock. ValueError for a level out of range or names empty or repeated; BufferError for an "
        "array that is not C-contiguous.");
  // Bound directly, so Python can work out the seed of one game of a run and play that game again
  // by itself.
  m.def("game_seed", &runner::game_seed, nb::arg("run_seed"), nb::arg("index"),
        "The generator seed of game index in a run with --game-seed run_seed.");
}
