/*
 * Tracks a step count and redraws one terminal line from it. The constructor draws the first bar,
 * advance() moves the count and redraws at intervals, and finish() or the destructor ends the
 * line. Without a terminal only the count and the finished flag change.
 */
#include "self_play/src/simulation/progress_bar.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace self_play {

namespace {

constexpr int kBarWidth = 40;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

ProgressBar::ProgressBar(std::uint64_t length)
    : length_(length), enabled_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {
  if (enabled_) draw();
}

ProgressBar::~ProgressBar() {
  if (enabled_ && drawn_ && !finished_) {
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
}

void ProgressBar::advance(std::uint64_t steps) {
  // Comparing with the remaining steps avoids overflow: at 8 of 10, adding 5 gives 10.
  position_ = steps > length_ - position_ ? length_ : position_ + steps;
  if (!enabled_ || finished_) return;
  if (std::chrono::steady_clock::now() - last_draw_ >= kRedrawInterval) draw();
}

void ProgressBar::finish() {
  if (finished_) return;
  // Set even without a terminal, so finished() holds there too.
  finished_ = true;
  if (!enabled_) return;
  draw();
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void ProgressBar::draw() {
  const auto now = std::chrono::steady_clock::now();
  last_draw_ = now;
  drawn_ = true;
  // Zero length counts as full, avoiding division by zero; 5 of 8 fills 25 cells.
  const int filled = length_ == 0 ? kBarWidth : static_cast<int>(position_ * kBarWidth / length_);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
  std::string line = "\r[";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kBarWidth - filled), '-');
  char tail[64];
  std::snprintf(tail, sizeof tail, "] %llu/%llu %02lld:%02lld", static_cast<unsigned long long>(position_),
                static_cast<unsigned long long>(length_), static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  line += tail;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace self_play
