#include "core/wait.h"

#include <algorithm>

namespace hx {

void WakerList::Remove(Waker* w) {
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
}

int WaitAny(Clock& clock, std::initializer_list<Waitable*> sources,
            std::optional<MonoTime> deadline) {
  Waker waker;
  for (Waitable* s : sources) s->AddWaker(&waker);
  auto ready = [&]() -> int {
    int i = 0;
    for (Waitable* s : sources) {
      if (s->Ready()) return i;
      ++i;
    }
    return kTimedOut;
  };
  int result;
  for (;;) {
    // The waker is registered before the check, so a source that becomes
    // ready after it leaves a notification behind: no wake-up is lost.
    if ((result = ready()) != kTimedOut) break;
    if (!deadline) {
      waker.Wait();
    } else if (!clock.WaitUntil(waker, *deadline)) {
      result = ready();
      break;
    }
  }
  for (Waitable* s : sources) s->RemoveWaker(&waker);
  return result;
}

}  // namespace hx
