// SPDX-License-Identifier: MIT
// How long a device runs a broken plugin update: a plugin engine that dies at
// every start (of SIGSEGV, or with exit 1), with and without the plugin
// fallback, supervised by the real binary in a private sandbox.
//
//     kestal_fallback_bench
//
// The sleep shim returns every restart delay at once and logs it, so the
// figures are the supervisor's own delays, not this machine's speed: the
// time back in normal mode is the sum of the delays slept before the first
// start in normal mode, and a run without a fallback is followed until its
// delays pass 24 hours (or for three minutes, where restarts are slow), its
// figures cut at the 24 hours. The share of the first 24 hours in normal mode
// counts the engine as up from that first normal start on (the engine of
// the normal boot is the one that worked before the update).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace kestal_bench {
namespace {

using namespace kestal_e2e;

constexpr unsigned long kDay = 24 * 60 * 60;
constexpr char kEngine[] = "alpha";

struct Trial {
    const char* ending;   // as the engine dies
    const char* plan;     // the fake program's action at every plugin start
    const char* setting;  // "plugin_fallback", or null for none
};

struct Outcome {
    bool back_to_normal = false;
    unsigned long delays = 0;  // seconds slept until then, or until giving up
    std::size_t plugin_starts = 0;
};

constexpr char kNormalStarted[] = "/tmp/fake/normal-started";

// The engine of the normal boot works: it notes its start and runs on.
constexpr char kWorkingEngine[] = "#!/bin/sh\n: > /tmp/fake/normal-started\nexec tail -f /dev/null\n";

std::string config(const Trial& trial) {
    std::string text = std::string(R"({"__watch":{"processes":[{"base":")") + kEngine + R"("}])";
    if (trial.setting) text += std::string(R"(,"plugin_fallback":)") + trial.setting;
    return text + "}}";
}

Outcome play(const Trial& trial) {
    Sandbox sandbox;
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", config(trial));
    sandbox.write_file(std::string(kProgDir) + "/" + kEngine, kWorkingEngine, 0755);
    sandbox.install_fake(std::string("/data/") + kEngine);
    sandbox.write_file("/data/.bootchk", R"({"version":"4.9.08.2","plugindata":1})");
    // Enough failing plugin starts to fill a day of 10 s delays.
    sandbox.set_plan(kEngine, std::vector<std::string>(kDay / 10 + 2, trial.plan));

    Sandbox::Command command;
    command.sleep_shim = true;
    sandbox.start(command);

    Outcome outcome;
    const auto slept = [&] {
        const std::vector<unsigned> sleeps = sandbox.sleeps();
        return std::accumulate(sleeps.begin(), sleeps.end(), 0UL);
    };
    // The logs grow by a line a restart: read them a few times a second only.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < give_up) {
        outcome.back_to_normal = sandbox.exists(kNormalStarted);
        if (outcome.back_to_normal || slept() >= kDay) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::vector<unsigned> sleeps = sandbox.sleeps();
    outcome.plugin_starts = sandbox.starts(kEngine).size();
    sandbox.stop();
    outcome.delays = std::accumulate(sleeps.begin(), sleeps.end(), 0UL);
    if (outcome.back_to_normal || outcome.delays < kDay) return outcome;
    // Followed past the first day: the figures are cut at its end, since how
    // far the supervisor ran on before the last look depends on this machine.
    // A start follows each delay.
    std::size_t starts = 1;
    unsigned long until = 0;
    for (unsigned delay : sleeps) {
        until += delay;
        if (until >= kDay) break;
        ++starts;
    }
    outcome.delays = kDay;
    outcome.plugin_starts = std::min(starts, outcome.plugin_starts);
    return outcome;
}

}  // namespace
}  // namespace kestal_bench

int main() {
    using namespace kestal_bench;
    if (!kestal_e2e::Sandbox::shims_usable()) {
        std::fprintf(stderr, "kestal_fallback_bench: needs the sleep shim (a host build)\n");
        return 1;
    }
    const Trial trials[] = {
        {"SIGSEGV", "signal 11", nullptr},
        {"SIGSEGV", "signal 11", R"({"failures":3,"healthy_after":300})"},
        {"exit 1", "exit 1", nullptr},
        {"exit 1", "exit 1", R"({"failures":3,"healthy_after":300})"},
    };
    std::printf("| engine dies of | plugin_fallback | back in normal mode after | plugin starts | share of the first 24 h in normal mode, engine up |\n");
    std::printf("|---|---|---|---|---|\n");
    int failures = 0;
    for (const Trial& trial : trials) {
        const Outcome outcome = play(trial);
        const double share = outcome.back_to_normal && outcome.delays < kDay
                                 ? 100.0 * static_cast<double>(kDay - outcome.delays) / kDay
                                 : 0.0;
        char after[64];
        if (outcome.back_to_normal) {
            std::snprintf(after, sizeof after, "%lu s", outcome.delays);
        } else {
            std::snprintf(after, sizeof after, "not within %lu s of delays", outcome.delays);
        }
        std::printf("| %s | %s | %s | %zu | %.2f %% |\n", trial.ending, trial.setting ? trial.setting : "off", after,
                    outcome.plugin_starts, share);
        // With the setting on, the device must come back; without it, it must not.
        if (outcome.back_to_normal != (trial.setting != nullptr)) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
