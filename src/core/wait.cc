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
  // Every registration made is undone on every way out, a throwing source
  // included: a waker left registered would be notified after this frame is
  // gone. A source given twice is registered and removed twice.
  struct Registrations {
    std::initializer_list<Waitable*> sources;
    Waker* waker;
    size_t added = 0;
    ~Registrations() {
      auto it = sources.begin();
      for (size_t i = 0; i < added; ++i, ++it) (*it)->RemoveWaker(waker);
    }
  } registrations{sources, &waker};
  for (Waitable* s : sources) {
    s->AddWaker(&waker);
    ++registrations.added;
  }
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
  return result;
}

}  // namespace hx
