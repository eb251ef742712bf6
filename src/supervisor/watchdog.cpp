// SPDX-License-Identifier: MIT
// The watchdog (a leaf; see watchdog.h).
#include "supervisor/watchdog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/fd.h"
#include "files/messages.h"
#include "supervisor/clock.h"

namespace kestal {

namespace {

// Datagrams read per wake-up at most: a flood from anyone who can reach the
// socket must leave time for reaping and deadlines.
constexpr int kDatagramsPerWake = 64;
// A longer datagram is cut by the kernel and then not taken as a ping.
constexpr std::size_t kDatagramMax = 4096;

void report_off(const char* path, const char* reason) {
    say("watchdog off, cannot make %s: %s\n", path, reason);
}

// The socket's name may hold a socket of an earlier run (it is ours: the run
// file's lock is held); anything else there was planted and stays untouched,
// and bind() then fails on it without following it.
void remove_stale_socket(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path);
}

UniqueFd bind_notify_socket(const SupervisorState* state) {
    const char* path = state->watchdog.socket_path;
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return sock;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    remove_stale_socket(path);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    // In a shared run directory only the group may send; nobody but the
    // supervisor may remove the name (the directory is sticky). The owner
    // first, since a change of owner may clear mode bits; raw calls, as
    // chown and chmod would be two more imports on the device.
    if (state->run_dir_shared &&
        (::syscall(SYS_fchownat, AT_FDCWD, path, effective_uid(), state->run_dir_group, 0) != 0 ||
         ::syscall(SYS_fchmodat, AT_FDCWD, path, 0660) != 0)) {
        ::unlink(path);
        return UniqueFd();
    }
    // The sender's pid, from the kernel, is what makes a ping count.
    const int on = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        ::unlink(path);
        return UniqueFd();
    }
    return sock;
}

int watch_interval(const SupervisorState* state, int row) { return program_of(state, row).watchdog_seconds; }

// The watched row that `pid` runs in, or -1.
int watched_row_of(const SupervisorState* state, pid_t pid) {
    const int row = row_of_pid(state, pid);
    return row >= 0 && watch_interval(state, row) > 0 ? row : -1;
}

// The sender's pid from the kernel's credentials, 0 when there are none.
// Descriptors passed along with the datagram are never ours to keep: closed.
pid_t sender_pid(msghdr* msg) {
    pid_t pid = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            pid = cred.pid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
    }
    return pid;
}

// Reads what is queued on the socket, up to kDatagramsPerWake datagrams. A
// ping moves its sender's deadline on, if the sender is a watched program
// that is still within its interval; everything else is dropped.
}  // namespace

long long read_pings(SupervisorState* state) {
    long long counted_ms = 0;
    for (int i = 0; i < kDatagramsPerWake; ++i) {
        char text[kDatagramMax];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))];
        iovec iov{text, sizeof text};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(state->watchdog.socket_fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // drained (EAGAIN), or nothing more to be had
        }
        const pid_t sender = sender_pid(&msg);
        if (msg.msg_flags & MSG_TRUNC) continue;
        const int row = watched_row_of(state, sender);
        if (row < 0 || entry_of(state, row).watchdog_stage != WatchdogStage::kArmed) continue;
        if (!is_watchdog_ping(std::string_view(text, static_cast<std::size_t>(n)))) continue;
        ProcessEntry& entry = entry_of(state, row);
        const long long now = monotonic_ms();
        entry.watchdog_due_ms = now + watch_interval(state, row) * 1000LL;
        entry.history.last_ping_ms = now;
        counted_ms = now;
    }
    return counted_ms;
}

namespace {

// A program that has ended but is not reaped yet (the supervisor sleeps
// before another's restart) missed nothing: its ending is handled by the wait.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void take_watchdog_step(ProcessEntry* entry, const ProgramConfig& program, long long now_ms, bool reaped_at_once,
                        bool socket_lost) {
    if (!reaped_at_once && has_ended(entry->pid)) {
        entry->watchdog_due_ms = 0;
        return;
    }
    if (entry->watchdog_stage == WatchdogStage::kArmed && socket_lost) {
        arm_watchdog(entry, program.watchdog_seconds, now_ms);
        return;
    }
    if (entry->watchdog_stage == WatchdogStage::kArmed) {
        say("%s missed its watchdog (%d secs), send SIGABRT\n", program.name, program.watchdog_seconds);
        ::kill(entry->pid, SIGABRT);
        ++entry->history.watchdog_misses;
        entry->watchdog_stage = WatchdogStage::kAborted;
        entry->watchdog_due_ms = now_ms + kWatchdogKillAfterSeconds * 1000LL;
        return;
    }
    say("%s did not end %d secs after SIGABRT, send SIGKILL\n", program.name, kWatchdogKillAfterSeconds);
    ::kill(entry->pid, SIGKILL);
    entry->watchdog_stage = WatchdogStage::kKilled;
    entry->watchdog_due_ms = 0;
}

// Only a watched row is ever given a deadline (see arm_watchdog).
bool has_deadline(const ProcessEntry& entry) {
    return entry.state == RowState::kRunning && entry.watchdog_due_ms > 0;
}

}  // namespace

bool is_watchdog_ping(std::string_view datagram) {
    // Line by line; the last one needs no newline.
    for (std::size_t at = 0; at < datagram.size();) {
        std::size_t end = at;
        while (end < datagram.size() && datagram[end] != '\n') ++end;
        if (std::string_view(datagram.data() + at, end - at) == "WATCHDOG=1") return true;
        at = end + 1;
    }
    return false;
}

void open_watchdog(SupervisorState* state, std::string_view program_name) {
    bool wanted = false;
    for (int row = 0; row < state->config.process_count; ++row) {
        wanted = wanted || watch_interval(state, row) > 0;
    }
    if (!wanted) return;

    WatchdogChannel& channel = state->watchdog;
    if (!run_dir_path(channel.socket_path, sizeof channel.socket_path, state->dirs, program_name, ".notify")) {
        report_off(channel.socket_path, "path too long for a socket");
        return;
    }
    UniqueFd sock = bind_notify_socket(state);
    if (!sock.valid()) {
        report_off(channel.socket_path, std::strerror(errno));
        return;
    }
    channel.socket_fd = sock.release();
    channel.on = true;
}

int rebind_notify_socket(SupervisorState* state) {
    WatchdogChannel& channel = state->watchdog;
    if (!channel.on) return 0;
    UniqueFd sock = bind_notify_socket(state);
    if (!sock.valid() || ::dup2(sock.get(), channel.socket_fd) < 0) {
        const int error = errno;
        channel.socket_lost = true;
        return error;
    }
    // dup2 does not carry close-on-exec over.
    ::fcntl(channel.socket_fd, F_SETFD, FD_CLOEXEC);
    channel.socket_lost = false;
    // Pings sent while the name was gone were lost through no fault of the
    // programs: every watched program that is pinging gets a full interval.
    const long long now = monotonic_ms();
    for (int row = 0; row < state->config.process_count; ++row) {
        ProcessEntry& entry = entry_of(state, row);
        if (entry.state == RowState::kRunning && entry.watchdog_stage == WatchdogStage::kArmed) {
            arm_watchdog(&entry, watch_interval(state, row), now);
        }
    }
    return 0;
}

void close_watchdog(SupervisorState* state, const char* reason) {
    WatchdogChannel& channel = state->watchdog;
    if (!channel.on) return;
    report_off(channel.socket_path, reason);
    ::close(channel.socket_fd);
    ::unlink(channel.socket_path);
    channel.on = false;
}

void arm_watchdog(ProcessEntry* entry, int watchdog_seconds, long long now_ms) {
    entry->watchdog_stage = WatchdogStage::kArmed;
    entry->watchdog_due_ms = watchdog_seconds > 0 ? now_ms + watchdog_seconds * 1000LL : 0;
}

bool take_watchdog_steps(SupervisorState* state, bool reaped_at_once, long long now_ms) {
    if (!state->watchdog.on) return false;
    bool changed = false;
    for (int row = 0; row < state->config.process_count; ++row) {
        ProcessEntry& entry = entry_of(state, row);
        if (has_deadline(entry) && entry.watchdog_due_ms <= now_ms) {
            take_watchdog_step(&entry, program_of(state, row), now_ms, reaped_at_once, state->watchdog.socket_lost);
            changed = true;
        }
    }
    return changed;
}

long long next_watchdog_ms(const SupervisorState* state) {
    if (!state->watchdog.on) return -1;
    long long next = -1;
    for (int row = 0; row < state->config.process_count; ++row) {
        const ProcessEntry& entry = entry_of(state, row);
        if (has_deadline(entry)) next = earlier(next, entry.watchdog_due_ms);
    }
    return next;
}

}  // namespace kestal
