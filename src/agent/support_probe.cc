// A process for the tests of signals and profiling to start, signal and
// watch. Lines on standard output tell the test where the probe is; the log
// goes to standard error.
//
//   support_probe signals <hook> <bound-ms> <api-uri|->
//       Serves signals with a hook:
//         clean  returns true at once
//         wait   says "HOOK", then waits for a line on standard input
//         stuck  marks the step "sendToAggrExited" and never returns
//       "READY" once the handler is installed; SIGHUP says "REOPEN". With
//       "-" the shutdown event is not sent anywhere.
//   support_probe early
//       Blocks the signals and says "READY" but installs no handler.
//   support_probe early-stop
//       Registers an early stop and says "READY"; once a signal raises it,
//       says "STOPPED <signal>", ends the early stop and says "ENDED", then
//       waits with no handler installed.
//   support_probe twice
//       Installs the handler, then installs it again: says the failure.
//   support_probe profile <request> <api-uri>
//       Runs the profiler for host 7 until it fails; says the error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "agent/profiling.h"
#include "agent/signals.h"
#include "api/client.h"
#include "core/one_shot.h"

namespace {

void Say(const std::string& line) { std::cout << line << std::endl; }

[[noreturn]] void BlockForever() {
  hx::OneShot never;
  for (;;) never.Wait();
}

int Usage() {
  std::cerr << "usage: support_probe signals|early|early-stop|twice|profile ...\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  hx::agent::BlockStandardSignals();
  const std::string mode = argc > 1 ? argv[1] : "";
  hx::api::Client client("probe-token");

  if (mode == "early") {
    Say("READY");
    BlockForever();
  }

  if (mode == "early-stop") {
    hx::agent::EarlyStop early;
    Say("READY");
    early.stop().Wait();
    Say("STOPPED " + hx::agent::SignalName(early.End()));
    Say("ENDED");
    BlockForever();
  }

  if (mode == "twice") {
    hx::OneShot installed;
    hx::agent::SignalOptions options;
    options.on_installed = [&] { installed.Raise(); };
    std::thread([&] {
      hx::agent::HandleStandardSignals(client, 7, "du-ze-reraror", "1.7.902", nullptr, options);
    }).detach();
    installed.Wait();
    try {
      hx::agent::HandleStandardSignals(client, 7, "du-ze-reraror", "1.7.902", nullptr);
    } catch (const hx::Panic& p) {
      Say(std::string("PANIC ") + p.what());
      std::_Exit(3);
    }
    return 4;
  }

  if (mode == "signals" && argc == 5) {
    const std::string hook_kind = argv[2];
    const std::string api = argv[4];
    hx::agent::SetReopenLog([] { Say("REOPEN"); });
    hx::agent::SignalOptions options;
    options.bound = std::chrono::milliseconds(std::atoi(argv[3]));
    if (api == "-") {
      options.send_event = [](const std::string&) {};
    } else {
      hx::api::SetBaseURI(api);
    }
    options.on_installed = [] { Say("READY"); };
    hx::agent::ShutdownHook hook = [hook_kind](int, hx::agent::StepMarker& marker) {
      if (hook_kind == "wait") {
        marker.Set("waiting for the test");
        Say("HOOK");
        std::string line;
        std::getline(std::cin, line);
      } else if (hook_kind == "stuck") {
        marker.Set("sendToAggrExited");
        BlockForever();
      }
      return true;
    };
    hx::agent::HandleStandardSignals(client, 7, "du-ze-reraror", "1.7.902", hook, options);
  }

  if (mode == "profile" && argc == 4) {
    hx::api::SetBaseURI(argv[3]);
    Say("READY");
    hx::Error e = hx::agent::Profile(client, 7, "du-ze-reraror", argv[2]);
    Say("ERROR " + e.message());
    return 1;
  }
  return Usage();
}
