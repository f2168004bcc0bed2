// The process lock: one running agent per lock file.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace hx::agent {

// The agent's lock name: "<program>_<host id>", the host id unsigned.
std::string LockName(const std::string& program, uint64_t hostID);

// Takes an exclusive lock on the file `name` in `dir` for the rest of the
// process's life, without waiting. `dir` and its missing parents are created
// 0755; when that fails the process ends as a fatal log line
// "error creating locking directory (<dir>): <error>" (status 1). The file is
// created 0400 when missing and only ever opened for reading, so a read-only
// file left on disk locks as well. Errors: "Cannot lock file" when another
// process (or another LockProcess of this one) holds the lock; the system's
// error for anything else. The lock is released by the kernel when the
// process ends, however it ends; the descriptor is not inherited across exec.
Result<> LockProcess(const std::string& dir, const std::string& name);

// True for LockProcess's "Cannot lock file": the lock is another's.
bool IsHeldElsewhere(const Error& e);

}  // namespace hx::agent
