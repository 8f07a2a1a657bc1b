#include "self_play/src/simulation/line_sink.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace self_play {

namespace {

std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void StdoutLines::write_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  // One writer at a time, so a line is never split by another thread's line
  // even when standard output is slow or blocked.
  const std::lock_guard<std::mutex> lock(stdout_mutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace self_play
