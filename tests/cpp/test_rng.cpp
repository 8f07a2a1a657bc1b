// Statistical checks of the search's random generator: uniform floats, Gamma
// variates (mean and variance equal the shape) and symmetric Dirichlet samples.
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarnex/src/internal_error.hpp"
#include "self_play/src/simulation/rng.hpp"

namespace {

// Each test draws long runs from a generator with a fixed seed and compares what it gets with
// known values inside a tolerance. All results go through check, which prints a failure and counts
// it here without stopping, so later tests still run. main turns the count into the exit code.
int failures = 0;

void check(bool ok, const char* what, double got, double want) {
  if (!ok) {
    std::printf("FAIL %s: got %.6g, want %.6g\n", what, got, want);
    ++failures;
  }
}

void uniform_floats_are_in_range() {
  self_play::Rng rng(1);
  double sum = 0.0;
  const int n = 1'000'000;
  for (int i = 0; i < n; ++i) {
    const float u = rng.uniform_float();
    // Written as a negated range so that NaN, which fails both comparisons, is caught too.
    if (!(u >= 0.0f && u < 1.0f)) {
      check(false, "uniform_float in [0, 1)", u, 0.5);
      return;
    }
    sum += u;
  }
  // One draw has standard deviation 0.289, so the mean of a million has standard error 0.00029;
  // 0.002 allows about seven of them.
  check(std::fabs(sum / n - 0.5) < 0.002, "uniform_float mean", sum / n, 0.5);
}

void gamma_moments(double shape) {
  self_play::Rng rng(7);
  const int n = 400'000;
  double sum = 0.0, sum_sq = 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = rng.gamma(shape);
    sum += x;
    sum_sq += x * x;
  }
  const double mean = sum / n;
  const double var = sum_sq / n - mean * mean;
  // Standard error of the mean is sqrt(shape / n); allow six of them.
  check(std::fabs(mean - shape) < 6.0 * std::sqrt(shape / n), "gamma mean", mean, shape);
  // The fixed 1e-3 matters for small shapes: 0.03 gives 0.0015 + 0.001 = 0.0025, while 10 gives
  // 0.501.
  check(std::fabs(var - shape) < 0.05 * shape + 1e-3, "gamma variance", var, shape);
}

void dirichlet_samples(float alpha, std::size_t dim) {
  self_play::Rng rng(11);
  std::vector<float> x(dim);
  std::vector<double> mean(dim, 0.0);
  const int n = 100'000;
  for (int i = 0; i < n; ++i) {
    self_play::sample_dirichlet(rng, alpha, x);
    double total = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
      if (!std::isfinite(x[k]) || x[k] < 0.0f) {
        check(false, "dirichlet component finite and not negative", x[k], 1.0 / dim);
        return;
      }
      total += x[k];
      mean[k] += x[k];
    }
    check(std::fabs(total - 1.0) < 1e-5, "dirichlet sum", total, 1.0);
  }
  for (std::size_t k = 0; k < dim; ++k) {
    // At alpha 0.001 and dim 2 nearly every sample is close to (1, 0) or (0, 1), so a component's
    // deviation is almost 0.5 and its mean's standard error about 0.0016; 0.01 leaves six.
    check(std::fabs(mean[k] / n - 1.0 / dim) < 0.01, "dirichlet component mean", mean[k] / n, 1.0 / dim);
  }
}

void dirichlet_refuses_alpha_not_above_zero() {
  self_play::Rng rng(3);
  std::vector<float> x(3);
  // NaN is listed because a test written as alpha <= 0 would let it through.
  for (float alpha : {0.0f, -1.0f, std::nanf("")}) {
    bool threw = false;
    try {
      self_play::sample_dirichlet(rng, alpha, x);
    } catch (const tarnex::InternalError&) {
      threw = true;
    }
    check(threw, "dirichlet alpha refused", alpha, 0.0);
  }
}

}  // namespace

int main() {
  uniform_floats_are_in_range();
  for (double shape : {0.03, 0.3, 1.0, 2.5, 10.0}) gamma_moments(shape);
  dirichlet_samples(0.3f, 5);
  dirichlet_samples(0.03f, 2);  // small alpha: variates far below the float range
  dirichlet_samples(0.001f, 2);  // tiny alpha: variates below the double range too
  dirichlet_samples(1.0f, 40);
  dirichlet_refuses_alpha_not_above_zero();
  if (failures == 0) std::printf("rng: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
