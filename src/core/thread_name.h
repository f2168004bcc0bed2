// Names the calling thread, as `top -H`, /proc/PID/task/*/comm and the
// agent's thread list show it.
#pragma once

#include <pthread.h>

#include <string>

namespace hx {

// Linux keeps at most 15 bytes of a name: longer ones are cut.
inline void NameThisThread(const std::string& name) {
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace hx
