#include "analytics/locationRequest.h"

namespace vorlan {

bool LocationRequest::takeRun() {
  int left = runsLeft_.load();
  for (;;) {
    // One exchange either way: of the callers that find the budget spent,
    // one refills it.
    int next = left > 0 ? left - 1 : kRuns;
    if (runsLeft_.compare_exchange_weak(left, next)) return left > 0;
  }
}

}  // namespace vorlan
