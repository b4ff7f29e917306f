#pragma once
// The one setting of ours for the process allocator. mimalloc gives a thread's freed pages
// back to the system 25 ms after they were freed. A blocking-pool thread that encodes a
// picture (some 30 MB of encoder state) and takes its next one later than that faults all of
// it in again, about 7,000 page faults a step-4 upload. Kept for a second they are reused:
// a tenth less CPU an upload, for pages that stay with an idle thread that second longer
// (the peak RSS of eight authors uploading at once rises by about a fifth). The allocator's
// own environment variables still decide when they are set.

#ifdef ZV_MIMALLOC
#include <mimalloc.h>

#include <cstdlib>
#endif

namespace zv::app {

inline void keep_freed_pages_a_while() {
#ifdef ZV_MIMALLOC
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr && std::getenv("MIMALLOC_RESET_DELAY") == nullptr)
    mi_option_set(mi_option_decommit_delay, 1000);
#endif
}

}  // namespace zv::app
