// The key listener: not built yet; the thread returns at once.
#include "screenshot/key_listener.hpp"

namespace qu4rn {

void run_key_listener(std::shared_ptr<const MainConfig>, std::shared_ptr<ActiveGameSlot>) {}

}  // namespace qu4rn
