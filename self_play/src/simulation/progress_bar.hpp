#pragma once
// A terminal progress bar on standard error. It draws only when standard
// error is a terminal, and redraws at most ten times a second; it never
// writes to standard output.
#include <chrono>
#include <cstdint>

namespace self_play {

class ProgressBar {
 public:
  // A bar of `length` steps at 0.
  explicit ProgressBar(std::uint64_t length);
  // An abandoned bar (not finished) ends its line if it drew anything.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Advances by `steps` (capped at the length).
  void advance(std::uint64_t steps = 1);
  // Draws the final state and ends the line; later calls do nothing.
  void finish();

  std::uint64_t position() const { return position_; }
  bool finished() const { return finished_; }

 private:
  void draw();

  std::uint64_t length_;
  std::uint64_t position_ = 0;
  bool enabled_;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace self_play
