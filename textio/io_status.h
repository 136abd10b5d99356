#pragma once
// The error code left by the first failing file operation, 0 while none has
// failed. It stays set until the run ends, and file operations that find it set
// do nothing, so two operations can share one check.

namespace textio {

inline int IoStatus = 0;

}  // namespace textio
