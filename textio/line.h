#pragma once
// One line of the list as the tool holds it: at most MaxLineLength bytes.
// Longer lines exist in real lists; they are read in pieces of this size.

#include <array>
#include <cstddef>
#include <string_view>

namespace textio {

inline constexpr std::size_t MaxLineLength = 255;

struct Line {
  std::size_t length = 0;
  std::array<char, MaxLineLength> bytes{};

  std::string_view view() const { return {bytes.data(), length}; }
  bool empty() const { return length == 0; }
};

}  // namespace textio
