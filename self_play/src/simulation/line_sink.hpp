#pragma once
// Where a game's own lines go: "Error evaluating root node: ...", "Error
// running MCTS: ..." and the summary line. Each call gets one whole line
// without its newline.
#include <string_view>

namespace self_play {

class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Writes each line, with its newline, to standard output in one piece and
// flushes it; lines from different threads never interleave.
class StdoutLines final : public LineSink {
 public:
  void write_line(std::string_view line) override;
};

}  // namespace self_play
