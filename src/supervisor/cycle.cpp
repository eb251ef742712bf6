// SPDX-License-Identifier: MIT
#include "supervisor/cycle.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include <sys/wait.h>
#include <unistd.h>

#include "files/boot_record.h"
#include "files/installer.h"
#include "files/run_file.h"
#include "supervisor/launcher.h"
#include "supervisor/state_file.h"
#include "supervisor/watchdog.h"

namespace kestal {

namespace {

void sleep_whole_seconds(unsigned seconds) {
    while (seconds > 0) seconds = ::sleep(seconds);
}

RestartSleep g_restart_sleep = sleep_whole_seconds;

// Delay before restarting a program that ended this way, announced on
// stdout. A death by SIGSEGV counts against the back-off.
unsigned announce_restart_delay(SupervisorState* state, int code, bool exited_normally) {
    const bool segv = is_segv_ending(code, exited_normally);
    const int delay = segv ? next_segv_delay(state) : restart_delay_seconds(code, exited_normally, 0);
    std::printf("Will restart %s prog after %d secs\n", segv ? "segv" : "normal", delay);
    return static_cast<unsigned>(delay);
}

// Counts an ending that would restart its program against the plugin pass;
// kPluginFallback once the pass has failed `failures` times in a row.
EndingAction count_against_plugin_pass(SupervisorState* state, const ProcessEntry& entry) {
    const long long ran_ms = monotonic_ms() - entry.started_ms;
    state->failed_plugin_runs =
        count_plugin_run(state->config.plugin_fallback, state->plugin_mode, state->failed_plugin_runs, ran_ms);
    return plugin_fallback_due(state->config.plugin_fallback, state->failed_plugin_runs) ? EndingAction::kPluginFallback
                                                                                  : EndingAction::kRestartProgram;
}

// The monotonic clock, which changes of the wall-clock time do not move.
timespec monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Waits until one second after `start` on the monotonic clock. The deadline
// is absolute, so an interrupted wait simply starts again.
void wait_second_after(const timespec& start) {
    const timespec deadline{start.tv_sec + 1, start.tv_nsec};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// The launcher waits for each child's exec, but where the start is emulated
// as a plain fork (qemu-user does that), a child of the last pass may not
// have reached its program yet and still carry the supervisor's name:
// killall would miss it and it would go on to run beside the new pass. Rows
// hold only unreaped children, so their pids are still ours to signal.
void kill_unreaped_children(const SupervisorState* state) {
    for (int row = 0; row < state->config.process_count; ++row) {
        const int pid = state->process_table[static_cast<std::size_t>(row)].pid;
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

// Publishes the sleep before `row`'s restart, with the moment it ends.
void announce_sleep(SupervisorState* state, int row, unsigned delay) {
    state->sleeping_row = row + 1;
    state->restart_due_ms = monotonic_ms() + static_cast<long long>(delay) * 1000;
    state->restart_due_wall = static_cast<long long>(std::time(nullptr)) + delay;
    state->restart_delay = static_cast<int>(delay);
    publish_state(state);
}

}  // namespace

void fall_back(SupervisorState* state, const Dirs& dirs) {
    const int runs = state->failed_plugin_runs;
    const char* times = runs == 1 ? "time" : "times";
    if (clear_boot_record(dirs) || !boot_record_present(dirs)) {
        std::printf("plugin failed %d %s, then clean bootchk, and try again\n", runs, times);
    } else {
        std::printf("plugin failed %d %s, but bootchk could not be cleaned, and try again\n", runs, times);
    }
    ++state->fallbacks;
}

void set_restart_sleep(RestartSleep sleeper) { g_restart_sleep = sleeper ? sleeper : sleep_whole_seconds; }

int next_segv_delay(SupervisorState* state) {
    return restart_delay_seconds(kSegvSignal, 0, ++state->segv_restart_count);
}

int decode_exit_status(int pid, int status, const SupervisorState* state, int* code, bool* exited_normally) {
    int row = 0;
    while (row < state->config.process_count && state->process_table[static_cast<std::size_t>(row)].pid != pid) ++row;
    if (row == state->config.process_count) {
        std::printf("No such pid(%d) for reexec\n", pid);
        return row;
    }
    // Without WUNTRACED the status is an exit or a killing signal.
    *exited_normally = WIFEXITED(status);
    *code = *exited_normally ? WEXITSTATUS(status) : WTERMSIG(status);
    return row;
}

PassEnd wait_children(SupervisorState* state, int* last_code, const Dirs& dirs) {
    for (;;) {
        int status = 0;
        pid_t pid = wait_for_child(state, &status);
        if (pid < 0) {
            std::puts("failed to waitpid");
            return PassEnd::kWaitFailed;
        }
        int code = 0;
        bool exited_normally = false;
        const int row = decode_exit_status(pid, status, state, &code, &exited_normally);
        if (row >= state->config.process_count) continue;

        ProcessEntry& entry = state->process_table[static_cast<std::size_t>(row)];
        append_exit_log(code, exited_normally, state->config.programs[static_cast<std::size_t>(row)].name, state->run_fd,
                        entry.last_line);
        entry.pid = 0;  // reaped: the number may now belong to someone else
        ++entry.endings;
        entry.last_code = code;
        entry.last_exited_normally = exited_normally;
        entry.ended_ms = monotonic_ms();
        entry.ended_wall = static_cast<long long>(std::time(nullptr));

        if (exited_normally) *last_code = code;
        EndingAction action = protocol_action(code, exited_normally);
        if (action == EndingAction::kRestartProgram) action = count_against_plugin_pass(state, entry);
        if (action != EndingAction::kRestartProgram) publish_state(state);
        switch (action) {
            case EndingAction::kFailedBoot:
                return PassEnd::kFailedBoot;
            case EndingAction::kNewPass:
                return PassEnd::kNewPass;
            case EndingAction::kInstallUpdate:
                install_update(code, dirs);
                return PassEnd::kNewPass;
            case EndingAction::kPluginFallback:
                // The next pass starts its programs as after an exit with 129.
                *last_code = kExitFailedBoot;
                return PassEnd::kPluginFallback;
            case EndingAction::kRestartProgram:
                break;
        }

        const unsigned delay = announce_restart_delay(state, code, exited_normally);
        announce_sleep(state, row, delay);
        // With a watchdog, the other programs' pings and deadlines are kept
        // during the sleep.
        if (!sleep_watched(state, delay)) g_restart_sleep(delay);
        start_process(state, row, code, dirs);
        state->sleeping_row = 0;
        publish_state(state);
        if (entry.pid < 0) return PassEnd::kRestartFailed;
    }
}

void supervise(SupervisorState* state, const Dirs& dirs) {
    int last_code = 0;
    timespec pass_started{};
    for (bool first = true;; first = false) {
        // A pass starts at least a second after the previous one started, so
        // that a program asking for a new pass at every start (exit 160, or
        // 130 to 132 without a package) costs one pass a second, not a busy
        // loop. Only what is left of that second is waited for.
        if (!first) wait_second_after(pass_started);
        pass_started = monotonic_now();
        kill_unreaped_children(state);
        kill_stale_processes(state);
        state->plugin_mode = boot_record_plugin_mode(dirs);
        state->failed_plugin_runs = 0;
        ++state->pass_count;
        state->pass_code = last_code;
        for (int row = 0; row < state->config.process_count; ++row) {
            start_process(state, row, last_code, dirs);
            if (state->process_table[static_cast<std::size_t>(row)].pid < 0) {
                publish_state(state);
                return;
            }
        }
        publish_state(state);
        switch (wait_children(state, &last_code, dirs)) {
            case PassEnd::kNewPass:
                continue;
            case PassEnd::kPluginFallback:
                // Unlike a failed boot, a fallback never ends supervision:
                // with the record gone the next pass runs in normal mode.
                fall_back(state, dirs);
                continue;
            case PassEnd::kFailedBoot:
            case PassEnd::kWaitFailed:
            case PassEnd::kRestartFailed:
                if (clear_boot_record(dirs)) {
                    std::puts("failed boot, then clean bootchk, and try again");
                    continue;
                }
                std::puts("failed for normal boot, exit");
                return;
        }
    }
}

}  // namespace kestal
