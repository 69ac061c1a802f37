#include "sys/memory.hpp"

#include <malloc.h>

namespace quarnel::sys {

void use_one_malloc_arena() {
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace quarnel::sys
