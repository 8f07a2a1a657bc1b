#pragma once
// The calling thread's pseudo-random generator, seeded once per thread from
// the operating system: uniform floats, uniform indices, Gamma variates and
// symmetric Dirichlet samples for the search.
#include <cstdint>
#include <span>

namespace self_play {

// A small fast generator (xoshiro256**); one instance per thread.
class Rng {
 public:
  // Seeds from std::random_device.
  Rng();
  // Seeds deterministically (for benchmarks and tests of this class).
  explicit Rng(std::uint64_t seed);

  std::uint64_t next_u64();
  // Uniform in [0, 1) with 24 random bits.
  float uniform_float();
  // Uniform in [0, 1) with 53 random bits.
  double uniform_double();
  // Uniform integer in [0, bound). Precondition: bound > 0.
  std::uint32_t below(std::uint32_t bound);
  // Gamma variate with the given shape and scale 1.
  // Precondition: shape > 0 (an infinite shape gives infinity).
  double gamma(double shape);
  // The natural logarithm of a Gamma variate with the given shape and scale
  // 1, finite even where the variate itself would underflow (tiny shapes).
  // Precondition: shape > 0.
  double log_gamma(double shape);

 private:
  std::uint64_t s_[4];
};

// The generator of the calling thread.
Rng& thread_rng();

// Fills `out` with one sample of the symmetric Dirichlet distribution of
// dimension out.size() and concentration `alpha`, in 32-bit floats: Gamma
// variates scaled by the reciprocal of their sum.
// Throws tarnex::InternalError when alpha is not greater than 0 (or NaN).
void sample_dirichlet(Rng& rng, float alpha, std::span<float> out);

}  // namespace self_play
