// SPDX-License-Identifier: MIT
// The state file (a leaf; see state_file.h).
#include "supervisor/state_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/fd.h"
#include "files/messages.h"
#include "supervisor/clock.h"

namespace kestal {

namespace {

constexpr long long kPingPublishMs = 1000;

// A JSON string of bytes that may be anything: quotes, backslashes and
// control characters escaped, every other byte as it is (the reader decides
// what to make of bytes that are not UTF-8), after `before` (the member's
// name and colon).
void put_string(std::FILE* out, const char* before, const char* text) {
    std::fputs(before, out);
    std::fputc('"', out);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            std::fputc('\\', out);
            std::fputc(*p, out);
        } else if (*p < 0x20 || *p == 0x7f) {
            std::fprintf(out, "\\u%04x", *p);
        } else {
            std::fputc(*p, out);
        }
    }
    std::fputc('"', out);
}

// A moment as two members: NAME, wall-clock seconds, and NAME_mono, seconds
// of the monotonic clock with milliseconds.
// (64-bit divisions through the C library's lldiv: on 32-bit targets the
// compiler's own would link libgcc's helpers into the binary.)
void put_moment(std::FILE* out, const char* name, long long wall, long long mono_ms) {
    const std::lldiv_t mono = std::lldiv(mono_ms, 1000);
    std::fprintf(out, ",\"%s\":%lld,\"%s_mono\":%lld.%03lld", name, wall, name, mono.quot, mono.rem);
}

// The moment of writing on both clocks; the wall clock also in milliseconds,
// so that a moment worked out from the monotonic clock falls in the right second.
struct Now {
    long long wall;
    long long wall_ms;
    long long mono_ms;
};

// Wall-clock seconds at `mono_ms`, from the writing moment's two clocks.
long long wall_at(long long mono_ms, const Now& now) {
    const long long ms = now.wall_ms + (mono_ms - now.mono_ms);
    const std::lldiv_t seconds = std::lldiv(ms, 1000);
    return seconds.rem < 0 ? seconds.quot - 1 : seconds.quot;
}

void put_program(std::FILE* out, const SupervisorState* state, int row, const Now& now) {
    const ProcessEntry& entry = entry_of(state, row);
    const RowHistory& history = entry.history;
    const ProgramConfig& program = program_of(state, row);
    char path[kDataPathBufSize];
    program_path(program.name, history.start_plugin, path, state->dirs);
    put_string(out, "\n{\"name\":", program.name);
    put_string(out, ",\"path\":", path);
    std::fprintf(out, ",\"restart_code\":%d,\"plugin\":%s,\"pid\":%d", history.start_code,
                 history.start_plugin ? "true" : "false", entry.pid > 0 ? entry.pid : 0);
    if (entry.started_ms > 0) put_moment(out, "started", history.started_wall, entry.started_ms);
    std::fprintf(out, ",\"endings\":%d", history.endings);
    if (history.endings > 0) {
        std::fprintf(out, ",\"last_ending\":{\"%s\":%d", history.last_exited_normally ? "exit_code" : "signal",
                     history.last_code);
        put_string(out, ",\"line\":", history.last_line);
        put_moment(out, "ended", history.ended_wall, history.ended_ms);
        std::fputc('}', out);
    }
    if (restart_armed(entry.state)) {
        std::fprintf(out, ",\"restart_delay\":%d", entry.restart.delay);
        // Worked out at each write from the monotonic deadline, so that a
        // step of the wall clock (NTP on a board without a clock battery)
        // cannot leave it wrong: the loop writes again when the clock is set.
        put_moment(out, "restart_due", wall_at(entry.restart.due_ms, now), entry.restart.due_ms);
    }
    if (state->loop.independent_restarts) {
        std::fprintf(out, ",\"segv_restarts\":%u,\"next_segv_backoff\":%d", entry.segv_count,
                     segv_backoff_seconds(entry.segv_count + 1));
    }
    if (program.watchdog_seconds > 0) {
        std::fprintf(out, ",\"watchdog\":{\"seconds\":%d,\"misses\":%d", program.watchdog_seconds,
                     history.watchdog_misses);
        if (history.last_ping_ms > 0) {
            put_moment(out, "last_ping", wall_at(history.last_ping_ms, now), history.last_ping_ms);
        }
        std::fputc('}', out);
    }
    if (program.refusal[0] != '\0') {
        put_string(out, ",\"refused\":", program.refusal);
    }
    std::fputs(program.shown, out);
    std::fputc('}', out);
}

// Opens the temporary file afresh. Whatever lies at its name (a file left
// by a crash, or something planted) is removed first, never followed.
UniqueFd open_temp(const char* path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(path, kFlags, 0644));
    if (!fd.valid() && errno == EEXIST && ::unlink(path) == 0) fd.reset(::open(path, kFlags, 0644));
    // Readable by all, whatever the umask.
    if (fd.valid()) ::fchmod(fd.get(), 0644);
    return fd;
}

// 0, or the error that kept the state file from being written.
// `put_at_path` receives the file that now lies at the state file's name.
int write_state_file(const SupervisorState* state, long long now_wall, long long now_ms, long long now_wall_ms,
                     FileId* put_at_path) {
    const StateFile& file = state->state_file;
    UniqueFd fd = open_temp(file.temp_path);
    if (!fd.valid()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) *put_at_path = FileId{st.st_dev, st.st_ino};
    std::FILE* out = ::fdopen(fd.get(), "w");
    if (!out) return errno;
    fd.release();
    const bool written = write_state_json(out, state, now_wall, now_ms, now_wall_ms);
    const int write_error = written ? 0 : (errno != 0 ? errno : EIO);
    if (std::fclose(out) != 0 || !written) {
        ::unlink(file.temp_path);
        return write_error != 0 ? write_error : errno;
    }
    if (::rename(file.temp_path, file.path) != 0) {
        const int error = errno;
        ::unlink(file.temp_path);
        return error;
    }
    return 0;
}

}  // namespace

bool write_state_json(std::FILE* out, const SupervisorState* state, long long now_wall, long long now_ms,
                      long long now_wall_ms) {
    const Now now{now_wall, now_wall_ms >= 0 ? now_wall_ms : now_wall * 1000, now_ms};
    errno = 0;
    std::fprintf(out, "{\"version\":%d,\"pid\":%d", kStateFileVersion, static_cast<int>(own_pid()));
    put_moment(out, "started", state->started_wall, state->started_ms);
    put_moment(out, "written", now_wall, now_ms);
    std::fprintf(out, ",\"debug\":%s,\"pass\":%d,\"mode\":\"%s\",\"pass_code\":%d", state->debug_flag ? "true" : "false",
                 state->pass_count, state->plugin_mode ? "plugin" : "normal", state->pass_code);
    // With independent restarts the count is the total of the programs' own,
    // and each program publishes its own next back-off.
    std::fprintf(out, ",\"segv_restarts\":%u", state->segv_restart_count);
    if (!state->loop.independent_restarts) {
        std::fprintf(out, ",\"next_segv_backoff\":%d", segv_backoff_seconds(state->segv_restart_count + 1));
    }
    if (state->config.plugin_fallback.failures > 0) {
        std::fprintf(out, ",\"plugin_fallback\":{\"failures\":%d,\"healthy_after\":%d,\"failed_runs\":%d}",
                     state->config.plugin_fallback.failures, state->config.plugin_fallback.healthy_after, state->failed_plugin_runs);
    }
    std::fprintf(out, ",\"fallbacks\":%d", state->fallbacks);
    if (state->loop.independent_restarts) {
        std::fputs(",\"independent_restarts\":true", out);
    } else if (const int row = pending_restart_row(state); row >= 0) {
        put_string(out, ",\"sleeping_for\":", program_of(state, row).name);
    }
    if (state->unpack.pid > 0) {
        std::fprintf(out, ",\"unpack\":{\"pid\":%d", state->unpack.pid);
        put_moment(out, "started", state->unpack.started_wall, state->unpack.started_ms);
        if (state->unpack.deadline_ms > 0) {
            put_moment(out, "deadline", wall_at(state->unpack.deadline_ms, now), state->unpack.deadline_ms);
        }
        std::fputc('}', out);
    }
    if (state->watchdog.on) {
        put_string(out, ",\"watchdog_socket\":", state->watchdog.socket_path);
    }
    std::fputs(",\"programs\":[", out);
    for (int row = 0; row < state->config.process_count; ++row) {
        if (row > 0) std::fputc(',', out);
        put_program(out, state, row, now);
    }
    std::fputs("]}\n", out);
    // The stream's error flag, after the flush: uClibc-ng's fflush answers 0
    // after a write that failed (a full /tmp).
    std::fflush(out);
    return std::ferror(out) == 0;
}

void open_state_file(SupervisorState* state, std::string_view program_name) {
    const Dirs& dirs = state->dirs;
    StateFile& file = state->state_file;
    run_dir_path(file.path, sizeof file.path, dirs, program_name, ".state");
    run_dir_path(file.temp_path, sizeof file.temp_path, dirs, program_name, ".state.new");
    state->started_wall = wall_seconds();
    state->started_ms = monotonic_ms();
    // At once, so that a reader finds this supervisor's state (pass 0) while
    // the first pass clears the way for its programs.
    publish_state(state);
}

void mark_state_changed(SupervisorState* state) { state->state_file.changed = true; }

void publish_if_changed(SupervisorState* state) {
    if (state->state_file.changed) publish_state(state);
}

void publish_state(SupervisorState* state) {
    StateFile& file = state->state_file;
    file.changed = false;
    file.ping_pending = false;  // every write carries the latest ping
    if (file.path[0] == '\0') return;
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const long long now_wall = static_cast<long long>(wall.tv_sec);
    const long long now_wall_ms = now_wall * 1000 + wall.tv_nsec / 1000000;
    const long long now_ms = monotonic_ms();
    FileId written{};
    int error = write_state_file(state, now_wall, now_ms, now_wall_ms, &written);
    if (error != 0) {
        // The old file would tell of a state that is no more; removing it
        // needs no space, and on a full /tmp its room is often all that the
        // new one needs: one more try. A link or another kind of file there
        // is left alone.
        struct stat st {};
        if (::lstat(file.path, &st) == 0 && S_ISREG(st.st_mode) && ::unlink(file.path) == 0) {
            error = write_state_file(state, now_wall, now_ms, now_wall_ms, &written);
        }
    }
    if (error == 0) {
        file.written = written;
        file.failing = false;
        return;
    }
    if (!file.failing) say("state file %s not written: %s\n", file.path, std::strerror(error));
    file.failing = true;
}

void publish_due(SupervisorState* state, long long now_ms) {
    if (state->state_file.changed) {
        publish_state(state);
        return;
    }
    const long long ping_due = pending_ping_due(state);
    if (ping_due >= 0 && ping_due <= now_ms) publish_pending_ping(state, now_ms);
}

void publish_ping(SupervisorState* state, long long now_ms) {
    StateFile& file = state->state_file;
    if (now_ms - file.ping_published_ms < kPingPublishMs && file.ping_published_ms > 0) {
        file.ping_pending = true;
        return;
    }
    publish_pending_ping(state, now_ms);
}

long long pending_ping_due(const SupervisorState* state) {
    const StateFile& file = state->state_file;
    return file.ping_pending ? file.ping_published_ms + kPingPublishMs : -1;
}

void publish_pending_ping(SupervisorState* state, long long now_ms) {
    StateFile& file = state->state_file;
    file.ping_pending = false;
    file.ping_published_ms = now_ms;
    publish_state(state);
}

}  // namespace kestal
