#include "sys/memory.hpp"

namespace quarnel::sys {

// The Windows heap keeps no arena per thread, so there is nothing to set.
void use_one_malloc_arena() {}

}  // namespace quarnel::sys
