// The process readers on Windows, which has no /proc: only what the layers
// ported there use.
#include "sys/proc.hpp"

namespace quarnel::sys {

// Nothing narrows a new file's mode on Windows: the seam keeps the one bit
// it can (the owner's write bit, as the read-only flag) as asked.
std::optional<unsigned> self_umask() { return 0u; }

}  // namespace quarnel::sys
