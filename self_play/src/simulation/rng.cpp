#include "self_play/src/simulation/rng.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "tarnex/src/internal_error.hpp"

namespace self_play {

namespace {

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A standard normal variate by the polar method.
double normal(Rng& rng) {
  for (;;) {
    double u = 2.0 * rng.uniform_double() - 1.0;
    double v = 2.0 * rng.uniform_double() - 1.0;
    double s = u * u + v * v;
    if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * std::log(s) / s);
  }
}

}  // namespace

Rng::Rng() {
  std::random_device device;
  std::uint64_t seed = 0;
  for (int i = 0; i < 4; ++i) seed = (seed << 32) ^ device();
  seed ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
  for (auto& word : s_) word = splitmix(seed);
}

Rng::Rng(std::uint64_t seed) {
  for (auto& word : s_) word = splitmix(seed);
}

std::uint64_t Rng::next_u64() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

float Rng::uniform_float() { return static_cast<float>(next_u64() >> 40) * 0x1.0p-24f; }

double Rng::uniform_double() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::uint32_t Rng::below(std::uint32_t bound) {
  // Multiply-shift; the bias for bounds of a few hundred is below 2^-54.
  return static_cast<std::uint32_t>((static_cast<unsigned __int128>(next_u64()) * bound) >> 64);
}

double Rng::gamma(double shape) {
  // Marsaglia and Tsang's method; shapes below 1 are boosted by one and
  // corrected with a power of a uniform variate.
  if (shape < 1.0) {
    double u = uniform_double();
    while (u == 0.0) u = uniform_double();
    return gamma(shape + 1.0) * std::pow(u, 1.0 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x = 0.0;
    double v = 0.0;
    do {
      x = normal(*this);
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = uniform_double();
    if (u < 1.0 - 0.0331 * x * x * x * x) return d * v;
    if (u > 0.0 && std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v))) return d * v;
  }
}

double Rng::log_gamma(double shape) {
  // The same draws as gamma(), with the power of the uniform taken as a
  // logarithm: u^(1/shape) underflows for shapes of a few thousandths.
  if (shape < 1.0) {
    double u = uniform_double();
    while (u == 0.0) u = uniform_double();
    return std::log(gamma(shape + 1.0)) + std::log(u) / shape;
  }
  return std::log(gamma(shape));
}

namespace {

// Bumped in the child of every fork(), so that a forked process does not
// replay the random stream its parent had already started.
std::atomic<unsigned> fork_generation{0};

void count_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Rng& thread_rng() {
  static const bool fork_handler_registered = [] {
    pthread_atfork(nullptr, nullptr, count_fork_in_child);
    return true;
  }();
  (void)fork_handler_registered;
  thread_local Rng rng;
  thread_local unsigned generation = fork_generation.load(std::memory_order_relaxed);
  const unsigned now = fork_generation.load(std::memory_order_relaxed);
  if (generation != now) {
    rng = Rng();
    generation = now;
  }
  return rng;
}

void sample_dirichlet(Rng& rng, float alpha, std::span<float> out) {
  if (!(alpha > 0.0f)) {
    throw tarnex::InternalError("dirichlet_alpha must be greater than 0, got " + std::to_string(alpha));
  }
  // The variates are kept as logarithms and scaled by the largest before
  // the sum: for small alphas a Gamma variate is often below the smallest
  // float, and for alphas of a few thousandths below the smallest double, so
  // that a plain sum could be 0 and make every share NaN.
  std::array<double, 512> variates;
  if (out.size() > variates.size()) throw tarnex::InternalError("Dirichlet sample of more than 512 components");
  double largest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < out.size(); ++i) {
    variates[i] = rng.log_gamma(alpha);
    if (variates[i] > largest) largest = variates[i];
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    variates[i] = std::exp(variates[i] - largest);
    sum += variates[i];
  }
  const double scale = 1.0 / sum;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(variates[i] * scale);
}

}  // namespace self_play
