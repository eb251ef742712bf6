// SPDX-License-Identifier: MIT
#include "supervisor/cycle.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/wait.h>
#include <unistd.h>

#include "files/boot_record.h"
#include "files/installer.h"
#include "files/messages.h"
#include "files/run_file.h"
#include "supervisor/event_loop.h"
#include "supervisor/launcher.h"
#include "supervisor/run_dir_guard.h"
#include "supervisor/state_file.h"
#include "supervisor/watchdog.h"

// The supervision cycle: boot passes, and within a pass one loop that
// reaps endings, acts on them by the exit-code protocol, restarts programs
// when their timers are due and waits for the next event.
//
// Two policies of that loop. The serial one (the default) handles one thing
// at a time: it waits for any child, and before a restart it sleeps, during
// which nothing else is reaped or restarted. With independent restarts,
// every ending is reaped and logged as it happens, each restart waits on its
// own timer, a request for a new pass is acted on at once, a start that
// cannot create its process is tried again, and the unpack command of an
// update runs beside the loop.
namespace kestal {

namespace {

// Waits until `due_ms` on the monotonic clock. The deadline is absolute, so
// an interrupted wait simply starts again.
void sleep_until_ms(long long due_ms) {
    const timespec deadline = timespec_of_ms(due_ms);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// The plain sleep before a restart, served in full. Only a handled signal
// cuts sleep() short (SIGCHLD, when the loop has its wake-up channel for an
// unpack limit); sleep()'s whole seconds left would lose the fractions, so
// the rest is waited for up to the absolute deadline.
void sleep_whole_seconds(unsigned seconds) {
    const long long due_ms = monotonic_ms() + static_cast<long long>(seconds) * 1000;
    if (::sleep(seconds) != 0) sleep_until_ms(due_ms);
}

RestartSleep g_restart_sleep = sleep_whole_seconds;

bool independent(const SupervisorState* state) { return state->config.independent_restarts; }

ProcessEntry& entry_of(SupervisorState* state, int row) { return state->process_table[static_cast<std::size_t>(row)]; }
const char* name_of(const SupervisorState* state, int row) {
    return state->config.programs[static_cast<std::size_t>(row)].name;
}

struct Ending {
    int code;
    bool exited_normally;
};

// Without WUNTRACED the status is an exit or a killing signal.
Ending decode(int status) {
    const bool exited = WIFEXITED(status);
    return {exited ? WEXITSTATUS(status) : WTERMSIG(status), exited};
}

// The ending's exit line in the run file, before anything else is done
// about it, and the row's published history. A run file that was removed
// or replaced is put back first, so that the line lands in it.
void log_ending(SupervisorState* state, int row, const Ending& ending) {
    RowHistory& history = entry_of(state, row).history;
    mend_run_dir(state);
    append_exit_log(ending.code, ending.exited_normally, name_of(state, row), state->run_fd, history.last_line);
    ++history.endings;
    history.last_code = ending.code;
    history.last_exited_normally = ending.exited_normally;
    history.ended_ms = monotonic_ms();
    history.ended_wall = wall_seconds();
    mark_state_changed(state);
}

// Counts a death by SIGSEGV against the back-off and returns the delay
// before the restart: the serial policy keeps one count for all programs
// that never goes back; with independent restarts each program has its own,
// which starts again after a long healthy run.
int count_restart_delay(SupervisorState* state, int row, const Ending& ending, long long ran_ms) {
    if (!is_segv_ending(ending.code, ending.exited_normally)) return kRestartDelaySeconds;
    if (!independent(state)) return next_segv_delay(state);
    ProcessEntry& entry = entry_of(state, row);
    entry.segv_count = count_segv_death(entry.segv_count, ran_ms);
    ++state->segv_restart_count;
    return restart_delay_seconds(ending.code, ending.exited_normally, entry.segv_count);
}

void arm_restart(SupervisorState* state, int row, int delay, int code) {
    // One millisecond more than the delay: the clock is read in whole
    // milliseconds, and the restart must never come before its delay is served.
    entry_of(state, row).restart = RestartTimer{monotonic_ms() + 1 + delay * 1000LL, delay, code};
    mark_state_changed(state);
}

void cancel_restarts(SupervisorState* state) {
    for (ProcessEntry& entry : state->process_table) entry.restart = RestartTimer{};
}

// Counts an ending that would restart its program against the plugin pass;
// kPluginFallback once the pass has failed `failures` times in a row.
EndingAction count_against_plugin_pass(SupervisorState* state, long long ran_ms) {
    state->failed_plugin_runs =
        count_plugin_run(state->config.plugin_fallback, state->plugin_mode, state->failed_plugin_runs, ran_ms);
    return plugin_fallback_due(state->config.plugin_fallback, state->failed_plugin_runs) ? EndingAction::kPluginFallback
                                                                                         : EndingAction::kRestartProgram;
}

// Waits until one second after `start_ms` on the monotonic clock.
void wait_second_after(long long start_ms) { sleep_until_ms(start_ms + 1000); }

// ---- The unpack command -------------------------------------------------

void start_unpack(SupervisorState* state) {
    UnpackRun& unpack = state->unpack;
    unpack.started_ms = monotonic_ms();
    unpack.started_wall = wall_seconds();
    unpack.deadline_ms = state->config.unpack_timeout > 0 ? unpack.started_ms + state->config.unpack_timeout * 1000LL : 0;
    unpack.pid = spawn_unpack(unpack.installation.command, state->dirs.data_dir);
    if (unpack.pid < 0) {
        // As a command that failed: the installation goes on.
        say_line("failed to fork");
        unpack.pid = 0;
    }
    mark_state_changed(state);
}

// The limit has passed: the shell, the tool and whatever they started end
// together, and the shell is reaped.
void kill_unpack(SupervisorState* state) {
    say("unpack did not end in %d secs, kill it\n", state->config.unpack_timeout);
    const pid_t pid = state->unpack.pid;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->unpack.pid = 0;
    mark_state_changed(state);
}

// The serial policy waits for the command, no longer than the limit; other
// endings stay unreaped meanwhile, as during system().
bool run_unpack_limited(SupervisorState* state) {
    start_unpack(state);
    publish_if_changed(state);
    const pid_t pid = state->unpack.pid;
    if (pid == 0) return true;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
        if (monotonic_ms() >= state->unpack.deadline_ms) {
            kill_unpack(state);
            return false;
        }
        wait_for_events(state, state->unpack.deadline_ms);
    }
    state->unpack.pid = 0;
    state->unpack.installation.data_synced = true;  // by the runner, before it ended
    mark_state_changed(state);
    return true;
}

// The serial policy without a limit waits for the command as long as it
// takes, as system() would; other endings stay unreaped meanwhile. Unlike
// system(), the command runs in its own process group, and ends with the
// supervisor.
void run_unpack_waited(SupervisorState* state) {
    const pid_t pid = spawn_unpack(state->unpack.installation.command, state->dirs.data_dir);
    if (pid < 0) {
        say_line("failed to fork");
        return;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    state->unpack.installation.data_synced = true;
}

// ---- Requests for a new pass ----------------------------------------------

// Acts on a request: true with `end` when the pass ends now. An update
// whose unpack command runs beside the loop ends the pass only when that
// command has ended (see finish_unpack).
bool act_on_request(SupervisorState* state, EndingAction action, int code, int* last_code, PassEnd* end) {
    if (independent(state)) *last_code = code;
    switch (action) {
        case EndingAction::kFailedBoot:
            *end = PassEnd::kFailedBoot;
            return true;
        case EndingAction::kNewPass:
            *end = PassEnd::kNewPass;
            return true;
        case EndingAction::kPluginFallback:
            // The next pass starts its programs as after an exit with 129.
            *last_code = kExitFailedBoot;
            *end = PassEnd::kPluginFallback;
            return true;
        case EndingAction::kInstallUpdate:
            break;
        case EndingAction::kRestartProgram:
            return false;
    }
    *end = PassEnd::kNewPass;
    // A reader must see the ending while the installation takes its time.
    publish_if_changed(state);
    Installation& installation = state->unpack.installation;
    if (!begin_installation(code, state->dirs, &installation)) return true;
    bool unpacked = true;
    if (installation.command[0] == '\0') {
        // nothing to run: a copy, or a package that is no regular file
    } else if (independent(state)) {
        start_unpack(state);
        if (state->unpack.pid > 0) return false;
    } else if (state->config.unpack_timeout > 0) {
        unpacked = run_unpack_limited(state);
    } else {
        run_unpack_waited(state);
    }
    finish_installation(&installation, unpacked, state->dirs);
    return true;
}

// A request that comes while the unpack command runs is kept, the weightiest
// of them, and acted on once the command has ended: never by killing it.
void keep_request(SupervisorState* state, EndingAction action, int code) {
    UnpackRun& unpack = state->unpack;
    if (request_rank(action) <= request_rank(unpack.kept_action)) return;
    unpack.kept_action = action;
    unpack.kept_code = code;
}

// The unpack command running beside the loop has ended (`unpacked`) or was
// killed at its limit: the installation is completed, then the kept request
// if any is acted on, else the new pass follows with 130.
bool finish_unpack(SupervisorState* state, bool unpacked, int* last_code, PassEnd* end) {
    finish_installation(&state->unpack.installation, unpacked, state->dirs);
    mark_state_changed(state);
    const EndingAction kept = state->unpack.kept_action;
    const int kept_code = state->unpack.kept_code;
    state->unpack.kept_action = EndingAction::kRestartProgram;
    if (kept != EndingAction::kRestartProgram) return act_on_request(state, kept, kept_code, last_code, end);
    *last_code = kUpdateUnpack;
    *end = PassEnd::kNewPass;
    return true;
}

// ---- Endings ----------------------------------------------------------------

// Acts on the ending of `row`'s program: true with `end` when it ends the pass.
bool act_on_ending(SupervisorState* state, int row, const Ending& ending, int* last_code, PassEnd* end) {
    ProcessEntry& entry = entry_of(state, row);
    const long long ran_ms = monotonic_ms() - entry.started_ms;
    entry.pid = 0;  // reaped: the number may now belong to someone else
    log_ending(state, row, ending);
    if (ending.exited_normally && !independent(state)) *last_code = ending.code;

    EndingAction action = protocol_action(ending.code, ending.exited_normally);
    if (action == EndingAction::kRestartProgram) action = count_against_plugin_pass(state, ran_ms);
    if (action != EndingAction::kRestartProgram) {
        // With independent restarts every request of a turn is kept and the
        // weightiest acted on once the turn's endings are all reaped (see
        // act_on_kept_request), as during an unpack.
        if (independent(state)) {
            keep_request(state, action, ending.code);
            return false;
        }
        return act_on_request(state, action, ending.code, last_code, end);
    }
    const int delay = count_restart_delay(state, row, ending, ran_ms);
    say("Will restart %s prog after %d secs\n", is_segv_ending(ending.code, ending.exited_normally) ? "segv" : "normal",
                delay);
    arm_restart(state, row, delay, ending.code);
    return false;
}

// A child of a row that a new pass killed: its ending still gets its exit
// line, and nothing else follows from it.
bool log_retired_ending(SupervisorState* state, int pid, const Ending& ending) {
    for (RetiredChild& child : state->retired) {
        if (child.pid != pid) continue;
        child.pid = 0;
        log_ending(state, child.row, ending);
        return true;
    }
    return false;
}

// Handles one reaped child: true with `end` when it ends the pass.
bool handle_reaped(SupervisorState* state, int pid, int status, int* last_code, PassEnd* end) {
    // The unpack's runner never comes here: the serial policy waits for it
    // by its pid, and reap_endings takes it first.
    const Ending ending = decode(status);
    const int row = row_of_pid(state, pid);
    if (row >= 0) return act_on_ending(state, row, ending, last_code, end);
    if (!log_retired_ending(state, pid, ending)) say("No such pid(%d) for reexec\n", pid);
    return false;
}

// The request kept from the endings reaped, once no unpack runs: true with
// `end` when it ends the pass.
bool act_on_kept_request(SupervisorState* state, int* last_code, PassEnd* end) {
    UnpackRun& unpack = state->unpack;
    if (unpack.pid > 0 || unpack.kept_action == EndingAction::kRestartProgram) return false;
    const EndingAction kept = unpack.kept_action;
    unpack.kept_action = EndingAction::kRestartProgram;
    return act_on_request(state, kept, unpack.kept_code, last_code, end);
}

// Reaps every child that has ended, in the order the kernel reports them,
// then acts on what they asked for: the unpack command's end, or the
// weightiest request among them. Requests that come in one turn are ranked
// as those that come during an unpack, whatever order they are reaped in.
bool reap_endings(SupervisorState* state, int* last_code, PassEnd* end) {
    bool unpack_ended = false;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;  // none has ended, or there is no child at all
        if (pid == state->unpack.pid) {
            state->unpack.pid = 0;
            state->unpack.installation.data_synced = true;  // by the runner, before it ended
            unpack_ended = true;
            continue;
        }
        if (handle_reaped(state, pid, status, last_code, end)) return true;
    }
    if (unpack_ended) return finish_unpack(state, true, last_code, end);
    return act_on_kept_request(state, last_code, end);
}

// ---- Timers -------------------------------------------------------------------

// Starts each row whose restart is due. A start whose process cannot be
// created ends the pass as a failed boot under the serial policy; with
// independent restarts it is tried again after the restart delay.
bool take_due_restarts(SupervisorState* state, PassEnd* end) {
    const long long now = monotonic_ms();
    for (int row = 0; row < state->config.process_count; ++row) {
        ProcessEntry& entry = entry_of(state, row);
        if (entry.restart.due_ms <= 0 || entry.restart.due_ms > now) continue;
        const int code = entry.restart.code;
        entry.restart = RestartTimer{};
        start_process(state, row, code);
        mark_state_changed(state);
        if (entry.pid >= 0) continue;
        if (!independent(state)) {
            *end = PassEnd::kRestartFailed;
            return true;
        }
        arm_restart(state, row, kRestartDelaySeconds, code);
    }
    return false;
}

long long next_restart_ms(const SupervisorState* state) {
    long long next = -1;
    for (const ProcessEntry& entry : state->process_table) {
        if (entry.restart.due_ms > 0) next = earlier(next, entry.restart.due_ms);
    }
    return next;
}

// ---- The waits ------------------------------------------------------------------

// The serial policy's sleep before a restart: the plain sleep, or with a
// watchdog a wait in which pings and deadlines are handled; children that
// end meanwhile are left for the wait. The delay is served in full, then the
// restart is due.
void sleep_before_restart(SupervisorState* state, int row) {
    ProcessEntry& entry = entry_of(state, row);
    const unsigned delay = static_cast<unsigned>(entry.restart.delay);
    if (!state->watchdog.on) {
        g_restart_sleep(delay);
    } else {
        const long long until = monotonic_ms() + static_cast<long long>(delay) * 1000;
        while (monotonic_ms() < until) {
            wait_for_events(state, earlier(until, next_watchdog_ms(state)));
            take_watchdog_steps(state, false);
            publish_if_changed(state);
        }
    }
    entry.restart.due_ms = monotonic_ms();
}

// The serial policy's wait for any child: waitpid, or with a watchdog a
// wait in which pings and deadlines are handled until a child has ended.
pid_t wait_for_child(SupervisorState* state, int* status) {
    if (!state->watchdog.on) return ::waitpid(-1, status, 0);
    for (;;) {
        const pid_t pid = ::waitpid(-1, status, WNOHANG);
        if (pid != 0) return pid;
        wait_for_events(state, next_watchdog_ms(state));
        take_watchdog_steps(state, false);
        publish_if_changed(state);
    }
}

// The serial policy's turn: sleep before the pending restart, or wait for
// one ending and act on it.
bool serial_turn(SupervisorState* state, int* last_code, PassEnd* end) {
    const int row = pending_restart_row(state);
    if (row >= 0) {
        sleep_before_restart(state, row);
        return false;
    }
    int status = 0;
    const pid_t pid = wait_for_child(state, &status);
    if (pid < 0) {
        say_line("failed to waitpid");
        *end = PassEnd::kWaitFailed;
        return true;
    }
    return handle_reaped(state, pid, status, last_code, end);
}

// When the running unpack command's limit is reached (monotonic ms), or -1.
long long unpack_deadline(const SupervisorState* state) {
    return state->unpack.pid > 0 && state->unpack.deadline_ms > 0 ? state->unpack.deadline_ms : -1;
}

// The independent policy's turn: everything that has ended, the unpack
// command's limit, then one wait for the next event.
bool independent_turn(SupervisorState* state, int* last_code, PassEnd* end) {
    if (reap_endings(state, last_code, end)) return true;
    const long long unpack_due = unpack_deadline(state);
    if (unpack_due >= 0 && monotonic_ms() >= unpack_due) {
        kill_unpack(state);
        // A killed unpack switches nothing on, so nothing waits for its
        // files to reach the flash: the loop does not stop for a sync.
        state->unpack.installation.data_synced = true;
        return finish_unpack(state, false, last_code, end);
    }
    if (take_due_restarts(state, end)) return true;
    take_watchdog_steps(state, true);
    publish_if_changed(state);
    wait_for_events(state, earlier(earlier(next_restart_ms(state), next_watchdog_ms(state)), unpack_due));
    return false;
}

// ---- Passes -----------------------------------------------------------------------

// Keeps a child that a new pass kills as retired (a free slot, else the
// first), so that its ending still gets its exit line.
void retire(SupervisorState* state, int row, int pid) {
    RetiredChild* slot = &state->retired[0];
    for (RetiredChild& child : state->retired) {
        if (child.pid == 0) {
            slot = &child;
            break;
        }
    }
    *slot = RetiredChild{pid, row};
}

// The launcher waits for each child's exec, but where the start is emulated
// as a plain fork (qemu-user does that), a child of the last pass may not
// have reached its program yet and still carry the supervisor's name:
// killall would miss it and it would go on to run beside the new pass. Rows
// hold only unreaped children, so their pids are still ours to signal. With
// independent restarts they are retired from their rows as they are killed.
void kill_row_children(SupervisorState* state) {
    for (int row = 0; row < state->config.process_count; ++row) {
        ProcessEntry& entry = entry_of(state, row);
        if (entry.pid <= 0) continue;
        ::kill(entry.pid, SIGKILL);
        if (!independent(state)) continue;
        retire(state, row, entry.pid);
        entry.pid = 0;
    }
}

// The pause between passes under the independent policy: endings of retired
// children are still reaped and logged meanwhile.
void pause_reaping(SupervisorState* state, long long start_ms) {
    const long long due = start_ms + 1000;
    int last_code = 0;
    PassEnd end{};
    while (monotonic_ms() < due) {
        reap_endings(state, &last_code, &end);
        wait_for_events(state, due);
    }
    reap_endings(state, &last_code, &end);
}

// The first steps of a pass: stray instances killed, plugin mode decided.
// Returns the moment the pass began.
long long begin_pass(SupervisorState* state, bool first, long long previous_start_ms, int last_code) {
    // A pass starts at least a second after the previous one started, so
    // that a program asking for a new pass at every start (exit 160, or 130
    // to 132 without a package) costs one pass a second, not a busy loop.
    // Only what is left of that second is waited for.
    long long started_ms = 0;
    if (independent(state)) {
        cancel_restarts(state);
        state->unpack.kept_action = EndingAction::kRestartProgram;
        kill_row_children(state);
        if (!first) pause_reaping(state, previous_start_ms);
        started_ms = monotonic_ms();
    } else {
        if (!first) wait_second_after(previous_start_ms);
        started_ms = monotonic_ms();
        kill_row_children(state);
    }
    kill_stale_processes(state);
    state->plugin_mode = boot_record_plugin_mode(state->dirs);
    state->failed_plugin_runs = 0;
    ++state->pass_count;
    state->pass_code = last_code;
    mark_state_changed(state);
    return started_ms;
}

// Starts every row. False when a start failed under the serial policy,
// which ends supervision; with independent restarts that row is tried again
// after the restart delay and the other rows still start.
bool start_rows(SupervisorState* state, int last_code) {
    for (int row = 0; row < state->config.process_count; ++row) {
        start_process(state, row, last_code);
        if (entry_of(state, row).pid >= 0) continue;
        if (!independent(state)) return false;
        arm_restart(state, row, kRestartDelaySeconds, last_code);
    }
    return true;
}

}  // namespace

void fall_back(SupervisorState* state) {
    const int runs = state->failed_plugin_runs;
    const char* times = runs == 1 ? "time" : "times";
    if (clear_boot_record(state->dirs) || !boot_record_present(state->dirs)) {
        say("plugin failed %d %s, then clean bootchk, and try again\n", runs, times);
    } else {
        say("plugin failed %d %s, but bootchk could not be cleaned, and try again\n", runs, times);
    }
    ++state->fallbacks;
    mark_state_changed(state);
}

void set_restart_sleep(RestartSleep sleeper) { g_restart_sleep = sleeper ? sleeper : sleep_whole_seconds; }

int next_segv_delay(SupervisorState* state) {
    return restart_delay_seconds(kSegvSignal, false, ++state->segv_restart_count);
}

int decode_exit_status(int pid, int status, const SupervisorState* state, int* code, bool* exited_normally) {
    const int row = row_of_pid(state, pid);
    if (row < 0) {
        say("No such pid(%d) for reexec\n", pid);
        return state->config.process_count;
    }
    const Ending ending = decode(status);
    *code = ending.code;
    *exited_normally = ending.exited_normally;
    return row;
}

PassEnd wait_children(SupervisorState* state, int* last_code) {
    PassEnd end{};
    for (;;) {
        if (independent(state)) {
            if (independent_turn(state, last_code, &end)) break;
            continue;
        }
        if (take_due_restarts(state, &end)) break;
        publish_if_changed(state);
        if (serial_turn(state, last_code, &end)) break;
    }
    publish_if_changed(state);
    return end;
}

void supervise(SupervisorState* state) {
    int last_code = 0;
    long long pass_started = 0;
    for (bool first = true;; first = false) {
        pass_started = begin_pass(state, first, pass_started, last_code);
        if (!start_rows(state, last_code)) {
            publish_state(state);
            return;
        }
        publish_state(state);
        switch (wait_children(state, &last_code)) {
            case PassEnd::kNewPass:
                continue;
            case PassEnd::kPluginFallback:
                // Unlike a failed boot, a fallback never ends supervision:
                // with the record gone the next pass runs in normal mode.
                fall_back(state);
                continue;
            case PassEnd::kFailedBoot:
            case PassEnd::kWaitFailed:
            case PassEnd::kRestartFailed:
                if (clear_boot_record(state->dirs)) {
                    say_line("failed boot, then clean bootchk, and try again");
                    continue;
                }
                say_line("failed for normal boot, exit");
                return;
        }
    }
}

}  // namespace kestal
