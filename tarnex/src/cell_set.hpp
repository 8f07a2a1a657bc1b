#pragma once
// A set of board cells (0..399) as a fixed 400-bit set: copying is seven
// words, membership is one bit test, iteration runs in ascending cell order.
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace tarnex {

inline constexpr int kBoardSize = 20;
inline constexpr int kCellCount = 400;

class CellSet {
 public:
  static constexpr int kWords = (kCellCount + 63) / 64;

  constexpr CellSet() = default;

  // Precondition for the mutators and contains: cell < 400.
  void insert(unsigned cell) { words_[cell >> 6] |= std::uint64_t{1} << (cell & 63); }
  void erase(unsigned cell) { words_[cell >> 6] &= ~(std::uint64_t{1} << (cell & 63)); }
  bool contains(unsigned cell) const { return (words_[cell >> 6] >> (cell & 63)) & 1; }
  void clear() { words_ = {}; }

  bool empty() const {
    std::uint64_t any = 0;
    for (auto w : words_) any |= w;
    return any == 0;
  }
  int size() const {
    int n = 0;
    for (auto w : words_) n += std::popcount(w);
    return n;
  }

  CellSet& operator|=(const CellSet& o) {
    for (int i = 0; i < kWords; ++i) words_[i] |= o.words_[i];
    return *this;
  }
  CellSet& operator&=(const CellSet& o) {
    for (int i = 0; i < kWords; ++i) words_[i] &= o.words_[i];
    return *this;
  }
  // Removes every member of o.
  CellSet& subtract(const CellSet& o) {
    for (int i = 0; i < kWords; ++i) words_[i] &= ~o.words_[i];
    return *this;
  }
  friend bool operator==(const CellSet&, const CellSet&) = default;

  // Calls f(cell) for every member, ascending.
  template <class F>
  void for_each(F&& f) const {
    for (int i = 0; i < kWords; ++i) {
      std::uint64_t w = words_[i];
      while (w) {
        f(static_cast<unsigned>(i * 64 + std::countr_zero(w)));
        w &= w - 1;
      }
    }
  }

  std::vector<std::uint64_t> to_vector() const {
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(size()));
    for_each([&](unsigned c) { out.push_back(c); });
    return out;
  }

  const std::array<std::uint64_t, kWords>& words() const { return words_; }
  std::array<std::uint64_t, kWords>& words() { return words_; }

 private:
  std::array<std::uint64_t, kWords> words_{};
};

}  // namespace tarnex
