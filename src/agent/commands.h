// The commands an operator may give after the options: "check" tries every
// part of the set-up the agent depends on and says what to do about each
// failure; "once" prints one collection of the node's statistics. Neither
// takes the process lock, writes the log file or writes to the service API,
// so both may run beside a running agent.
#pragma once

#include <string>
#include <vector>

#include "agent/startup.h"
#include "config/agent_options.h"
#include "config/config.h"
#include "core/error.h"

namespace hx::agent {

enum class Command { kRun, kCheck, kOnce, kOnceJson };

// The words left after the options: none (run the agent), "check", "once" or
// "once json". Anything else is an error naming the commands.
Result<Command> ParseCommand(const std::vector<std::string>& words);

// Runs `command` on options read and checked as for a normal start, up to
// the transport and the API client in `s`; ends the process with the
// command's exit status: 0 when every check passed (or warned) or a sample
// was read, else 1. Results go to standard output, log lines to standard
// error.
[[noreturn]] void RunCommand(Command command, config::Config& cfg, config::AgentOptions& o,
                             Settings& s);

// Whether something takes datagrams at the UDP `address` ("host:port"): a
// zero-length datagram on a connected socket, then up to `wait` for the
// refusal a host reports when nothing listens (a loopback one always does).
// An error when the address does not resolve or the refusal came; success
// says only that none came.
Result<> ProbeUdpListener(const std::string& address, Duration wait);

}  // namespace hx::agent
