// SPDX-License-Identifier: MIT
// The loop (see loop.h): boot passes, and within a pass the turns that reap
// endings, act on them by the exit-code protocol, restart programs when
// their timers are due and wait for the next event.
//
// Two policies of that loop. The serial one (the default) handles one thing
// at a time: it waits for any child, and before a restart it sleeps, during
// which nothing else is reaped or restarted. With independent restarts,
// every ending is reaped and logged as it happens, each restart waits on its
// own timer, a request for a new pass is acted on at once, a start that
// cannot create its process is tried again, and the unpack command of an
// update runs beside the loop. Each difference is decided in one function:
// carry_code (the next pass's code), count_segv_restart (whose count),
// start_or_retry (a refused start), act_on_ending (a request acted on or
// kept), run_installation (the unpack waited for or beside the loop),
// kill_row_children (a killed child kept or not), begin_pass and
// wait_out_pass_floor (the rows killed before or after the pause), run_pass
// (which turn).
//
// The walk of one ending:
//   serial       serial_turn: wait_for_child, take_ending, act_on_ending
//                (the exit line, the restart armed); the next serial_turn:
//                sleep_before_restart, serial_restart
//   independent  independent_turn: reap_endings, take_ending, act_on_ending
//                (the exit line, the restart on the row's own timer); a later
//                independent_turn: take_due_restarts
#include "supervisor/loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

#include "files/boot_record.h"
#include "files/installer.h"
#include "files/messages.h"
#include "files/run_file.h"
#include "supervisor/clock.h"
#include "supervisor/event_wait.h"
#include "supervisor/launcher.h"
#include "supervisor/run_dir_guard.h"
#include "supervisor/state_file.h"
#include "supervisor/watchdog.h"

namespace kestal {

namespace {

using Turn = std::optional<PassEnd>;  // a pass's end, or nothing: the pass goes on

bool independent(const SupervisorState* state) { return state->loop.independent_restarts; }

const char* name_of(const SupervisorState* state, int row) { return program_of(state, row).name; }

struct Ending {
    int code;
    bool exited_normally;
};

// Without WUNTRACED the status is an exit or a killing signal.
Ending decode(int status) {
    const bool exited = WIFEXITED(status);
    return {exited ? WEXITSTATUS(status) : WTERMSIG(status), exited};
}

// The plain sleep before a restart, served in full. Only a handled signal
// cuts sleep() short (SIGCHLD, when the loop has its wake-up channel for an
// unpack limit); sleep()'s whole seconds left would lose the fractions, so
// the rest is waited for up to the absolute deadline.
void sleep_whole_seconds(unsigned seconds) {
    const long long due_ms = monotonic_ms() + static_cast<long long>(seconds) * 1000;
    if (::sleep(seconds) != 0) sleep_until_ms(due_ms);
}

// ---- Waiting and publishing ---------------------------------------------------

void take_pings(SupervisorState* state) {
    const long long counted_ms = read_pings(state);
    if (counted_ms > 0) publish_ping(state, counted_ms);
}

// One wait of the polling loop, then what it found: the run directory's
// events first (a socket bound again gives every watched program a full
// interval, and pings that the old name lost are not charged), then a set
// clock (the wall-clock moments in the state file are worked out anew),
// then the pings. Endings and due timers are the caller's.
void await_events(SupervisorState* state, long long until_ms) {
    const Ready ready = wait_for_events(state, until_ms);
    if (ready.run_dir_event) take_run_dir_notice(state);
    if (ready.clock_set) mark_state_changed(state);
    if (ready.datagrams) take_pings(state);
}

// The watchdog's steps that are due, then the state written when it changed
// or when a ping's write is due. A ping already queued counts first, however
// late the supervisor itself comes to it (it was stopped, or a slow write
// held it up).
void watch_and_publish(SupervisorState* state, bool reaped_at_once) {
    if (!state->watchdog.on) {
        publish_if_changed(state);
        return;
    }
    take_pings(state);
    const long long now = monotonic_ms();
    if (take_watchdog_steps(state, reaped_at_once, now)) mark_state_changed(state);
    publish_due(state, now);
}

// When the watchdog next needs the loop: a step or a ping's write.
long long next_watch_ms(const SupervisorState* state) {
    return earlier(next_watchdog_ms(state), pending_ping_due(state));
}

// The serial policy's wait with a watchdog, until `until_ms` (negative: none)
// or an ending: pings and deadlines are handled meanwhile, and a child that
// ends is left for the caller's waitpid.
void serial_watch_wait(SupervisorState* state, long long until_ms) {
    await_events(state, earlier(until_ms, next_watch_ms(state)));
    watch_and_publish(state, false);
}

// ---- A row's life ---------------------------------------------------------------

// The ending's exit line in the run file, before anything else is done
// about it, and the row's published history. A run file that was removed
// or replaced is put back first, so that the line lands in it.
void record_ending(SupervisorState* state, int row, const Ending& ending) {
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

// Arms the row's restart timer: `state` is kRestartPending after an ending,
// kStartRefused after a start that could not create its process.
void arm_restart(SupervisorState* state, int row, int delay, int code, RowState row_state) {
    ProcessEntry& entry = entry_of(state, row);
    // One millisecond more than the delay: the clock is read in whole
    // milliseconds, and the restart must never come before its delay is served.
    entry.restart = RestartTimer{monotonic_ms() + 1 + delay * 1000LL, delay, code};
    entry.state = row_state;
    mark_state_changed(state);
}

void cancel_restarts(SupervisorState* state) {
    for (ProcessEntry& entry : state->process_table) {
        entry.restart = RestartTimer{};
        if (restart_armed(entry.state)) entry.state = RowState::kIdle;
    }
}

// Starts a row and decides what a refused start means: under the serial
// policy the pass ends (false); with independent restarts the row is tried
// again after the restart delay, and the others go on. A child that the
// system refused one of the row's privileges is tried again under either
// policy: it never ran, so it asked for nothing. A row refused at start-up
// is never started.
bool start_or_retry(SupervisorState* state, int row, int code) {
    if (program_of(state, row).refusal[0] != '\0') return true;
    start_row(state, row, code);
    if (entry_of(state, row).state == RowState::kRunning) return true;
    if (!independent(state) && entry_of(state, row).pid != kPrivilegesRefused) return false;
    arm_restart(state, row, kRestartDelaySeconds, code, RowState::kStartRefused);
    return true;
}

// Counts a death by SIGSEGV against the back-off and returns its delay. The
// serial policy keeps one count for all programs that never goes back; with
// independent restarts each program has its own, which starts again after a
// long healthy run. segv_restart_count is the total either way.
int count_segv_restart(SupervisorState* state, int row, long long ran_ms) {
    ++state->segv_restart_count;
    std::uint32_t count = state->segv_restart_count;
    if (independent(state)) {
        ProcessEntry& entry = entry_of(state, row);
        entry.segv_count = count_segv_death(entry.segv_count, ran_ms);
        count = entry.segv_count;
    }
    return restart_delay_seconds(kSegvSignal, false, count);
}

int restart_delay(SupervisorState* state, int row, const Ending& ending, long long ran_ms) {
    if (!is_segv_ending(ending.code, ending.exited_normally)) return kRestartDelaySeconds;
    return count_segv_restart(state, row, ran_ms);
}

// Counts an ending that would restart its program against the plugin pass;
// kPluginFallback once the pass has failed `failures` times in a row.
EndingAction count_against_plugin_pass(SupervisorState* state, long long ran_ms) {
    state->failed_plugin_runs =
        count_plugin_run(state->config.plugin_fallback, state->plugin_mode, state->failed_plugin_runs, ran_ms);
    return plugin_fallback_due(state->config.plugin_fallback, state->failed_plugin_runs) ? EndingAction::kPluginFallback
                                                                                         : EndingAction::kRestartProgram;
}

// ---- The code for the next pass ---------------------------------------------------

enum class CodeSource { kExit, kRequest };

// What the next pass hands its programs with "-r": under the serial policy
// the latest exit status of any program, whatever it led to; with
// independent restarts, the code of the request acted on. (A fallback hands
// 129 and an unpack that ran beside the loop 130, in either policy.)
void carry_code(SupervisorState* state, CodeSource source, int code) {
    const CodeSource carried = independent(state) ? CodeSource::kRequest : CodeSource::kExit;
    if (source == carried) state->next_pass_code = code;
}

// ---- The unpack command -------------------------------------------------------------

// The checked package's descriptor when the command names it so, or -1.
int unpack_package_fd(const Installation& installation) {
    return installation.command_uses_fd ? installation.package_fd : -1;
}

void start_unpack(SupervisorState* state) {
    UnpackRun& unpack = state->unpack;
    unpack.started_ms = monotonic_ms();
    unpack.started_wall = wall_seconds();
    const int limit = state->loop.unpack_timeout;
    unpack.deadline_ms = limit > 0 ? unpack.started_ms + limit * 1000LL : 0;
    unpack.pid = spawn_unpack(unpack.installation.command, state->dirs.data_dir, unpack_package_fd(unpack.installation));
    if (unpack.pid < 0) {
        // As a command that failed: the installation goes on.
        say_line("failed to fork");
        unpack.pid = 0;
    }
    mark_state_changed(state);
}

// When the running unpack command's limit is reached (monotonic ms), or -1.
long long unpack_deadline(const SupervisorState* state) {
    return state->unpack.pid > 0 && state->unpack.deadline_ms > 0 ? state->unpack.deadline_ms : -1;
}

bool unpack_overdue(const SupervisorState* state) {
    const long long due = unpack_deadline(state);
    return due >= 0 && monotonic_ms() >= due;
}

// The limit has passed: the shell, the tool and whatever they started end
// together, and the shell is reaped.
void kill_unpack(SupervisorState* state) {
    say("unpack did not end in %d secs, kill it\n", state->loop.unpack_timeout);
    const pid_t pid = state->unpack.pid;
    ::kill(-pid, SIGKILL);
    reap_child(pid);
    state->unpack.pid = 0;
    mark_state_changed(state);
}

// The runner has ended: it wrote out the data directory before it did.
void unpack_ended(SupervisorState* state) {
    state->unpack.pid = 0;
    state->unpack.installation.data_synced = true;
}

// The serial policy waits for the command, no longer than the limit; other
// endings stay unreaped meanwhile, as during system(). False when it was
// killed at its limit.
bool run_unpack_limited(SupervisorState* state) {
    start_unpack(state);
    publish_if_changed(state);
    const pid_t pid = state->unpack.pid;
    if (pid == 0) return true;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
        if (unpack_overdue(state)) {
            kill_unpack(state);
            return false;
        }
        await_events(state, state->unpack.deadline_ms);
    }
    unpack_ended(state);
    mark_state_changed(state);
    return true;
}

// The serial policy without a limit waits for the command as long as it
// takes, as system() would; other endings stay unreaped meanwhile. Unlike
// system(), the command runs in its own process group, and ends with the
// supervisor.
void run_unpack_waited(SupervisorState* state) {
    const pid_t pid = spawn_unpack(state->unpack.installation.command, state->dirs.data_dir,
                                   unpack_package_fd(state->unpack.installation));
    if (pid < 0) {
        say_line("failed to fork");
        return;
    }
    reap_child(pid);
    state->unpack.installation.data_synced = true;
}

// ---- Requests for a new pass --------------------------------------------------------

Turn act_on_request(SupervisorState* state, EndingAction action, int code, uid_t owner);

// An update (exit 130 to 132) is installed, and the pass ends for a new
// one; with independent restarts an unpack command runs beside the loop
// instead, and the pass ends once it has ended (finish_unpack). `owner` is
// the user of the program that asked for it: a package of that user's (or
// root's) is accepted, no other.
Turn run_installation(SupervisorState* state, int code, uid_t owner) {
    // A reader must see the ending while the installation takes its time.
    publish_if_changed(state);
    Installation& installation = state->unpack.installation;
    if (!begin_installation(code, state->dirs, &installation, owner)) return PassEnd::kNewPass;
    bool unpacked = true;
    if (installation.command[0] == '\0') {
        // nothing to run: a copy, or a package that is no regular file
    } else if (independent(state)) {
        start_unpack(state);
        if (state->unpack.pid > 0) return std::nullopt;
    } else if (state->loop.unpack_timeout > 0) {
        unpacked = run_unpack_limited(state);
    } else {
        run_unpack_waited(state);
    }
    finish_installation(&installation, unpacked, state->dirs);
    return PassEnd::kNewPass;
}

// A request that comes while the unpack command runs is kept, the weightiest
// of them, and acted on once the command has ended: never by killing it.
void keep_request(SupervisorState* state, EndingAction action, int code, uid_t owner) {
    UnpackRun& unpack = state->unpack;
    if (request_rank(action) <= request_rank(unpack.kept_action)) return;
    unpack.kept_action = action;
    unpack.kept_code = code;
    unpack.kept_owner = owner;
}

// The unpack command running beside the loop has ended (`unpacked`) or was
// killed at its limit: the installation is completed, then the kept request
// if any is acted on, else the new pass follows with 130.
Turn finish_unpack(SupervisorState* state, bool unpacked) {
    finish_installation(&state->unpack.installation, unpacked, state->dirs);
    mark_state_changed(state);
    const EndingAction kept = state->unpack.kept_action;
    const int kept_code = state->unpack.kept_code;
    state->unpack.kept_action = EndingAction::kRestartProgram;
    if (kept != EndingAction::kRestartProgram) return act_on_request(state, kept, kept_code, state->unpack.kept_owner);
    state->next_pass_code = kUpdateUnpack;
    return PassEnd::kNewPass;
}

// The request kept from the endings reaped, once no unpack runs.
Turn act_on_kept_request(SupervisorState* state) {
    UnpackRun& unpack = state->unpack;
    if (unpack.pid > 0 || unpack.kept_action == EndingAction::kRestartProgram) return std::nullopt;
    const EndingAction kept = unpack.kept_action;
    unpack.kept_action = EndingAction::kRestartProgram;
    return act_on_request(state, kept, unpack.kept_code, unpack.kept_owner);
}

Turn act_on_request(SupervisorState* state, EndingAction action, int code, uid_t owner) {
    carry_code(state, CodeSource::kRequest, code);
    switch (action) {
        case EndingAction::kFailedBoot:
            return PassEnd::kFailedBoot;
        case EndingAction::kNewPass:
            return PassEnd::kNewPass;
        case EndingAction::kPluginFallback:
            // The next pass starts its programs as after an exit with 129.
            state->next_pass_code = kExitFailedBoot;
            return PassEnd::kPluginFallback;
        case EndingAction::kInstallUpdate:
            return run_installation(state, code, owner);
        case EndingAction::kRestartProgram:
            break;
    }
    return std::nullopt;
}

// ---- Endings --------------------------------------------------------------------

// A running row's program has ended: its exit line, then what the protocol
// asks for. With independent restarts every request of a turn is kept and
// the weightiest acted on once the turn's endings are all reaped
// (act_on_kept_request), as during an unpack.
Turn act_on_ending(SupervisorState* state, int row, const Ending& ending) {
    ProcessEntry& entry = entry_of(state, row);
    const long long ran_ms = monotonic_ms() - entry.started_ms;
    entry.pid = 0;  // reaped: the number may now belong to someone else
    entry.state = RowState::kIdle;
    record_ending(state, row, ending);
    if (ending.exited_normally) carry_code(state, CodeSource::kExit, ending.code);

    EndingAction action = protocol_action(ending.code, ending.exited_normally);
    if (action == EndingAction::kRestartProgram) action = count_against_plugin_pass(state, ran_ms);
    if (action != EndingAction::kRestartProgram) {
        const ProgramPrivileges& privileges = program_of(state, row).privileges;
        const uid_t owner = privileges.user_set ? privileges.uid : 0;
        if (!independent(state)) return act_on_request(state, action, ending.code, owner);
        keep_request(state, action, ending.code, owner);
        return std::nullopt;
    }
    const int delay = restart_delay(state, row, ending, ran_ms);
    say("Will restart %s prog after %d secs\n", is_segv_ending(ending.code, ending.exited_normally) ? "segv" : "normal",
        delay);
    arm_restart(state, row, delay, ending.code, RowState::kRestartPending);
    return std::nullopt;
}

// A child of a row that a new pass killed: its ending still gets its exit
// line, and nothing else follows from it.
bool log_retired_ending(SupervisorState* state, int pid, const Ending& ending) {
    for (RetiredChild& child : state->retired) {
        if (child.pid != pid) continue;
        child.pid = 0;
        record_ending(state, child.row, ending);
        return true;
    }
    return false;
}

// One reaped child, by what it was: a running row's program, a retired
// child, or nobody's (the unpack's runner is told apart by its callers,
// which wait for it by its pid or take its end after the turn's others).
Turn take_ending(SupervisorState* state, int pid, int status) {
    const Ending ending = decode(status);
    const int row = row_of_pid(state, pid);
    if (row >= 0) return act_on_ending(state, row, ending);
    if (!log_retired_ending(state, pid, ending)) say("No such pid(%d) for reexec\n", pid);
    return std::nullopt;
}

// Reaps every child that has ended, in the order the kernel reports them,
// then acts on what they asked for: the unpack command's end, or the
// weightiest request among them. Requests that come in one turn are ranked
// as those that come during an unpack, whatever order they are reaped in.
Turn reap_endings(SupervisorState* state) {
    bool runner_ended = false;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;  // none has ended, or there is no child at all
        if (pid == state->unpack.pid) {
            unpack_ended(state);
            runner_ended = true;
            continue;
        }
        if (Turn end = take_ending(state, pid, status)) return end;
    }
    if (runner_ended) return finish_unpack(state, true);
    return act_on_kept_request(state);
}

// ---- The serial policy's turn ---------------------------------------------------

// The sleep before the pending restart: the plain sleep, or with a watchdog
// a wait in which pings and deadlines are handled; children that end
// meanwhile are left for the wait. The sleep decides the restart's moment:
// once it is served, the row starts.
void sleep_before_restart(SupervisorState* state, int row) {
    const unsigned delay = static_cast<unsigned>(entry_of(state, row).restart.delay);
    if (!state->watchdog.on) {
        sleep_whole_seconds(delay);
        return;
    }
    const long long until = monotonic_ms() + static_cast<long long>(delay) * 1000;
    while (monotonic_ms() < until) serial_watch_wait(state, until);
}

Turn serial_restart(SupervisorState* state, int row) {
    const bool started = start_or_retry(state, row, entry_of(state, row).restart.code);
    mark_state_changed(state);
    if (started) return std::nullopt;
    return PassEnd::kRestartFailed;
}

// The wait for any child: waitpid, or with a watchdog a wait in which pings
// and deadlines are handled until a child has ended.
pid_t wait_for_child(SupervisorState* state, int* status) {
    if (!state->watchdog.on) return ::waitpid(-1, status, 0);
    for (;;) {
        const pid_t pid = ::waitpid(-1, status, WNOHANG);
        if (pid != 0) return pid;
        serial_watch_wait(state, -1);
    }
}

// Sleeps before the pending restart and restarts, or waits for one ending
// and acts on it.
Turn serial_turn(SupervisorState* state) {
    publish_if_changed(state);
    const int row = pending_restart_row(state);
    if (row >= 0) {
        sleep_before_restart(state, row);
        return serial_restart(state, row);
    }
    int status = 0;
    const pid_t pid = wait_for_child(state, &status);
    if (pid < 0) {
        say_line("failed to waitpid");
        return PassEnd::kWaitFailed;
    }
    return take_ending(state, pid, status);
}

// ---- The independent policy's turn ------------------------------------------------

// Starts each row whose restart is due; a start that is refused is tried
// again after the restart delay.
void take_due_restarts(SupervisorState* state) {
    const long long now = monotonic_ms();
    for (int row = 0; row < state->config.process_count; ++row) {
        const ProcessEntry& entry = entry_of(state, row);
        if (!restart_armed(entry.state) || entry.restart.due_ms > now) continue;
        start_or_retry(state, row, entry.restart.code);
        mark_state_changed(state);
    }
}

long long next_restart_ms(const SupervisorState* state) {
    long long next = -1;
    for (int row = 0; row < state->config.process_count; ++row) {
        const ProcessEntry& entry = entry_of(state, row);
        if (restart_armed(entry.state)) next = earlier(next, entry.restart.due_ms);
    }
    return next;
}

// Everything that has ended, the unpack command's limit, the restarts and
// watchdog steps that are due, then one wait for the next event.
Turn independent_turn(SupervisorState* state) {
    if (Turn end = reap_endings(state)) return end;
    if (unpack_overdue(state)) {
        kill_unpack(state);
        // A killed unpack switches nothing on, so nothing waits for its
        // files to reach the flash: the loop does not stop for a sync (the
        // serial one, which waits anyway, syncs what it wrote).
        state->unpack.installation.data_synced = true;
        return finish_unpack(state, false);
    }
    take_due_restarts(state);
    watch_and_publish(state, true);
    await_events(state, earlier(earlier(next_restart_ms(state), next_watch_ms(state)), unpack_deadline(state)));
    return std::nullopt;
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
        if (entry.state != RowState::kRunning) continue;
        ::kill(entry.pid, SIGKILL);
        if (!independent(state)) {
            entry.state = RowState::kStopped;
            continue;
        }
        retire(state, row, entry.pid);
        entry.pid = 0;
        entry.state = RowState::kIdle;
    }
}

// A pass starts at least a second after the previous one started, so that a
// program asking for a new pass at every start (exit 160, or 130 to 132
// without a package) costs one pass a second, not a busy loop. Only what is
// left of that second is waited for: under the serial policy asleep; with
// independent restarts, reaping and logging the endings of the children
// retired meanwhile.
void wait_out_pass_floor(SupervisorState* state, long long previous_start_ms) {
    const long long due = previous_start_ms + 1000;
    if (!independent(state)) {
        sleep_until_ms(due);
        return;
    }
    while (monotonic_ms() < due) {
        reap_endings(state);
        await_events(state, due);
    }
    reap_endings(state);
}

// The first steps of a pass: stray instances killed, plugin mode decided.
// Returns the moment the pass began.
long long begin_pass(SupervisorState* state, bool first, long long previous_start_ms) {
    if (independent(state)) {
        // Killed before the pause, whose wait reaps and logs their endings.
        cancel_restarts(state);
        state->unpack.kept_action = EndingAction::kRestartProgram;
        kill_row_children(state);
    }
    if (!first) wait_out_pass_floor(state, previous_start_ms);
    const long long started_ms = monotonic_ms();
    // Nothing is reaped during the serial pause: the rows are killed after
    // it, right before the stray instances.
    if (!independent(state)) kill_row_children(state);
    kill_stale_processes(state);
    state->plugin_mode = boot_record_plugin_mode(state->dirs);
    state->failed_plugin_runs = 0;
    ++state->pass_count;
    state->pass_code = state->next_pass_code;
    mark_state_changed(state);
    return started_ms;
}

// Starts every row with the pass's code. False when a start failed under
// the serial policy, which ends supervision.
bool start_rows(SupervisorState* state) {
    for (int row = 0; row < state->config.process_count; ++row) {
        if (!start_or_retry(state, row, state->pass_code)) return false;
    }
    return true;
}

}  // namespace

void start_row(SupervisorState* state, int row, int code) {
    ProcessEntry& entry = entry_of(state, row);
    const ProgramConfig& program = program_of(state, row);
    const Dirs& dirs = state->dirs;
    const bool plugin_flag = state->plugin_mode;
    char path[kDataPathBufSize] = {};
    program_path(program.name, plugin_flag, path, dirs);
    entry.restart = RestartTimer{};
    entry.started_ms = monotonic_ms();
    entry.history.started_wall = wall_seconds();
    entry.history.start_code = code;
    entry.history.start_plugin = plugin_flag;
    entry.history.last_ping_ms = 0;
    const ProgramPrivileges* privileges = program.shown[0] != '\0' ? &program.privileges : nullptr;
    const bool watched = state->watchdog.on && program.watchdog_seconds > 0;
    WatchdogEnv env;
    if (watched) make_watchdog_env(&env, state->watchdog.socket_path, program.watchdog_seconds);
    entry.pid = spawn_child(path, code, state->debug_flag, plugin_flag, dirs, watched ? &env : nullptr, privileges);
    if (watched) arm_watchdog(&entry, program.watchdog_seconds, entry.started_ms);
    entry.state = entry.pid >= 0 ? RowState::kRunning : RowState::kIdle;
}

void fall_back(SupervisorState* state) {
    const int runs = state->failed_plugin_runs;
    const char* times = runs == 1 ? "time" : "times";
    const bool cleaned = clear_boot_record(state->dirs) || !boot_record_present(state->dirs);
    say("plugin failed %d %s, %s, and try again\n", runs, times,
        cleaned ? "then clean bootchk" : "but bootchk could not be cleaned");
    ++state->fallbacks;
    mark_state_changed(state);
}

PassEnd run_pass(SupervisorState* state) {
    Turn end;
    while (!end) end = independent(state) ? independent_turn(state) : serial_turn(state);
    publish_if_changed(state);
    return *end;
}

void supervise(SupervisorState* state) {
    long long pass_started = 0;
    for (bool first = true;; first = false) {
        pass_started = begin_pass(state, first, pass_started);
        if (!start_rows(state)) {
            publish_state(state);
            return;
        }
        publish_state(state);
        switch (run_pass(state)) {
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
