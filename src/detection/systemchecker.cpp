// systemchecker_loop: not built yet; the thread returns at once.
#include "detection/systemchecker.hpp"

namespace qu4rn {

void systemchecker_loop(const MainConfig&, ActiveGameSlot&) {}

}  // namespace qu4rn
