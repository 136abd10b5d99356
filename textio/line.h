#pragma once
// The longest line the tool holds whole. Longer lines exist in real lists; the
// reader hands them over in pieces of this size.

#include <cstddef>

namespace textio {

inline constexpr std::size_t MaxLineLength = 255;

}  // namespace textio
