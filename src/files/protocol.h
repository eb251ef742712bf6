// SPDX-License-Identifier: MIT
#pragma once

#include <csignal>
#include <cstdint>

#include "files/config.h"

// The protocol between the supervisor and its programs, in one place: the
// exit codes a program speaks with, the signals that count, what each ending
// leads to and how long a restart waits. The supervisor acts on it and
// kestal-status reads it the same way.
namespace kestal {

// Exit codes with which a supervised program speaks to the supervisor.
inline constexpr int kExitFailedBoot = 129;   // this boot failed: fall back to a normal boot
inline constexpr int kUpdateUnpack = 130;     // unpack the update package into the data directory
inline constexpr int kUpdateLuaData = 131;    // copy it to init.bin
inline constexpr int kUpdateSignature = 132;  // copy it to m01_sig.bin
inline constexpr int kExitRestartAll = 160;   // start every program again

// A started child that cannot run its program ends as a failed boot: a
// plugin program missing from the data directory sends the device back to a
// normal boot.
inline constexpr int kExecFailedStatus = kExitFailedBoot;

// A death by this signal restarts after a growing back-off.
inline constexpr int kSegvSignal = SIGSEGV;

inline constexpr int kRestartDelaySeconds = 10;

// What one ending of a program of the table leads to.
enum class EndingAction {
    kRestartProgram,  // that program alone, after a delay
    kNewPass,         // exit 160
    kInstallUpdate,   // exit 130 to 132, then a new pass
    kFailedBoot,      // exit 129
    kPluginFallback,  // the plugin pass failed too often: as a failed boot, in normal mode
};

// The exit-code protocol's answer, before the plugin-fallback count.
// `exited_normally`: `code` is an exit status, else a killing signal.
constexpr EndingAction protocol_action(int code, bool exited_normally) {
    if (!exited_normally) return EndingAction::kRestartProgram;
    if (code == kExitFailedBoot) return EndingAction::kFailedBoot;
    if (code >= kUpdateUnpack && code <= kUpdateSignature) return EndingAction::kInstallUpdate;
    if (code == kExitRestartAll) return EndingAction::kNewPass;
    return EndingAction::kRestartProgram;
}

constexpr bool is_segv_ending(int code, bool exited_normally) { return !exited_normally && code == kSegvSignal; }

// The back-off before the nth restart after a death by SIGSEGV (n from 1):
// 60, 660, 1260, then 7200 seconds.
constexpr int segv_backoff_seconds(std::uint32_t n) { return n < 4 ? static_cast<int>(600 * n - 540) : 7200; }

// The delay before a program is restarted after this ending. For a SIGSEGV,
// `segv_restarts` is the restart counter with this restart counted.
constexpr int restart_delay_seconds(int code, bool exited_normally, std::uint32_t segv_restarts) {
    return is_segv_ending(code, exited_normally) ? segv_backoff_seconds(segv_restarts) : kRestartDelaySeconds;
}

// With independent restarts each program has its own SIGSEGV count, and a
// program that ran this long before it died starts again from the first
// step of the back-off.
inline constexpr int kSegvHealthyAfterSeconds = 3600;

// A program's SIGSEGV count with this death counted, `ran_ms` after its start.
constexpr std::uint32_t count_segv_death(std::uint32_t count, long long ran_ms) {
    return ran_ms >= kSegvHealthyAfterSeconds * 1000LL ? 1 : count + 1;
}

// Which of two requests for a new pass is kept while an unpack runs: a
// failed boot or a fallback before an update, an update before exit 160.
constexpr int request_rank(EndingAction action) {
    switch (action) {
        case EndingAction::kFailedBoot:
        case EndingAction::kPluginFallback: return 3;
        case EndingAction::kInstallUpdate: return 2;
        case EndingAction::kNewPass: return 1;
        case EndingAction::kRestartProgram: return 0;
    }
    return 0;
}

// The count of failed runs in a row after an ending that would restart its
// program, `ran_ms` after that program's start. Only passes in plugin mode
// with the fallback on count; a run of at least healthy_after seconds
// starts the count again.
constexpr int count_plugin_run(const PluginFallback& fallback, bool plugin_mode, int failed_runs, long long ran_ms) {
    if (fallback.failures <= 0 || !plugin_mode) return failed_runs;
    return ran_ms >= static_cast<long long>(fallback.healthy_after) * 1000 ? 0 : failed_runs + 1;
}

constexpr bool plugin_fallback_due(const PluginFallback& fallback, int failed_runs) {
    return fallback.failures > 0 && failed_runs >= fallback.failures;
}

}  // namespace kestal
