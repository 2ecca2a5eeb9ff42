// The process-wide statistics hook of the core encoder (see EncStatsHook.h).
#include "core/EncStatsHook.h"

namespace coreenc {

EncStatsHook* g_pEncStatsHook = nullptr;

} // namespace coreenc
