#include "metrics.h"

namespace dovranel::metrics {

void WakeSlot::offer() {
  // A plain load first keeps a busy link from bouncing the cache line with a write on every
  // message while a wake-up is already waiting.
  if (pending_.load(std::memory_order_relaxed)) return;
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  if (on_wake_) on_wake_();
}

bool WakeSlot::take() { return pending_.exchange(false, std::memory_order_acq_rel); }

void Counter::inc(uint64_t n) {
  bytes.fetch_add(n, std::memory_order_relaxed);
  messages.fetch_add(1, std::memory_order_relaxed);
  wake_.offer();
}

}  // namespace dovranel::metrics
