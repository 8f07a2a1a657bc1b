#pragma once
// The one exception type for broken invariants anywhere below the Python
// boundary. Expected failures are returned as values instead; only the
// boundary (self_play/src/lib) turns this into a Python exception.
#include <stdexcept>
#include <string>

namespace tarnex {

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tarnex
