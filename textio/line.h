#pragma once
// The longest line the tool holds whole. Longer lines exist in real lists; the
// reader hands them over in pieces of this size. The build reads the figure
// for the shipped texts (packaging/shipped_text.cmake): it stays a plain
// number.

#include <cstddef>

namespace textio {

inline constexpr std::size_t MaxLineLength = 255;

}  // namespace textio
