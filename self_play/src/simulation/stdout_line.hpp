#pragma once
// The program's own lines on standard output, written through C stdio and
// flushed at once so they interleave with other output of the process.
#include <string_view>

namespace self_play {

// Writes `text` and a newline to standard output and flushes it.
void print_stdout_line(std::string_view text);

}  // namespace self_play
