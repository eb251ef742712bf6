#include "status/report.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "files/boot_record.h"
#include "files/config.h"
#include "files/dirs.h"
#include "files/fd.h"
#include "files/installer.h"
#include "files/json_file.h"
#include "status/proc.h"
#include "supervisor/cycle.h"
#include "supervisor/launcher.h"

namespace kestal::status {

namespace {

constexpr char kDefaultSupervisor[] = "kestal-supervisor";
constexpr char kRunSuffix[] = ".run";
// Exit codes after which the supervisor starts a new pass, not this program.
constexpr int kNewPassCodes[] = {kExitFailedBoot, kUpdateUnpack, kUpdateLuaData, kUpdateSignature, kExitRestartAll};
constexpr int kMaxArgs = 64;  // the last texts of a vector looked at

// The whole run file, read in one pass: the supervisor keeps it within the cap.
char g_run_text[kRunFileCap + 1];

void fail(const char* what, const char* path, int error) {
    if (error != 0) {
        std::fprintf(stderr, "kestal-status: %s: %s: %s\n", path, what, std::strerror(error));
    } else {
        std::fprintf(stderr, "kestal-status: %s: %s\n", path, what);
    }
}

bool same_text(const char* a, std::size_t a_len, const char* b) {
    return std::strlen(b) == a_len && std::memcmp(a, b, a_len) == 0;
}

// NAME of /some/dir/NAME.run (the whole base name when it has no ".run").
void take_program_name(const char* run_file, char* name, std::size_t size) {
    const char* slash = std::strrchr(run_file, '/');
    const char* base = slash ? slash + 1 : run_file;
    std::size_t len = std::strlen(base);
    const std::size_t suffix = sizeof kRunSuffix - 1;
    if (len > suffix && std::strcmp(base + len - suffix, kRunSuffix) == 0) len -= suffix;
    std::snprintf(name, size, "%.*s", static_cast<int>(len), base);
}

// asctime's text back to a time: it was written in local time.
std::time_t time_from_text(const char* text) {
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char month[4] = {};
    std::tm tm{};
    if (std::sscanf(text, "%*3s %3s %d %d:%d:%d %d", month, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                    &tm.tm_year) != 6) {
        return -1;
    }
    const char* at = std::strstr(kMonths, month);
    if (!at || (at - kMonths) % 3 != 0) return -1;
    tm.tm_mon = static_cast<int>((at - kMonths) / 3);
    tm.tm_year -= 1900;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Reads the file behind `fd` from its start, in one pass, into g_run_text.
long read_whole(int fd) {
    std::size_t got = 0;
    while (got < sizeof g_run_text - 1) {
        const ssize_t n = ::read(fd, g_run_text + got, sizeof g_run_text - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    g_run_text[got] = '\0';
    return static_cast<long>(got);
}

// Whether `args` (the texts behind the path) are what the launcher puts
// there: "-r" CODE, "-d", the six plugin texts, each optional, in this order.
bool launcher_tail(const char* const* args, int count, bool plugin, int* code, bool* debug) {
    int at = 0;
    *code = 0;
    *debug = false;
    if (at + 1 < count && std::strcmp(args[at], "-r") == 0) {
        char* end = nullptr;
        const long value = std::strtol(args[at + 1], &end, 10);
        if (*args[at + 1] == '\0' || *end != '\0' || value == 0) return false;
        *code = static_cast<int>(value);
        at += 2;
    }
    if (at < count && std::strcmp(args[at], "-d") == 0) {
        *debug = true;
        ++at;
    }
    if (plugin) {
        const char* const expected[] = {"-T", kRunDir, "-D", kDataDir, "-O", kPluginOdm};
        for (const char* want : expected) {
            if (at >= count || std::strcmp(args[at], want) != 0) return false;
            ++at;
        }
    }
    return at == count;
}

void read_record(Report* report) {
    CjsonPtr record(read_boot_record());
    report->record_present = record != nullptr;
    const BootGate gate = boot_record_gate(record.get());
    report->record_stale = gate == BootGate::kStale;
    report->record_plugin = gate == BootGate::kPlugin ? 1 : 0;
    const char* version = record ? json_get_string(record.get(), "version") : nullptr;
    if (version) std::snprintf(report->record_version, sizeof report->record_version, "%s", version);
}

void read_config(Report* report) {
    if (report->directory[0] == '\0') return;
    char path[kDataPathBufSize];
    std::snprintf(path, sizeof path, "%s/config", report->directory);
    report->config_read = load_config(path, &report->table) == 0;
    if (!report->config_read) return;
    report->program_count = report->table.process_count;
    for (int i = 0; i < report->program_count; ++i) {
        report->programs[i].name = report->table.process_table[static_cast<std::size_t>(i)].name;
        report->programs[i].up_seconds = -1;
    }
}

// How long ago a process started, in whole seconds, and when (the start
// time is taken from the exact age, so that it is not a second late).
void set_age(unsigned long long start_ticks, double uptime, double now_exact, long long* seconds,
             std::time_t* since) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (uptime < 0 || hz <= 0) return;
    double age = uptime - static_cast<double>(start_ticks) / static_cast<double>(hz);
    if (age < 0) age = 0;
    *seconds = static_cast<long long>(age);
    *since = static_cast<std::time_t>(now_exact - age);
}

// The supervisor's children that run a row's program.
void find_children(Report* report, double uptime) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    bool taken[kMaxProcesses] = {};
    static char cmdline[8192];
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        ProcStat before{};
        if (!read_proc_stat(static_cast<int>(pid), &before) || before.ppid != report->pid) continue;
        std::size_t len = 0;
        if (read_cmdline(static_cast<int>(pid), cmdline, sizeof cmdline, &len) <= 0) continue;
        const int row = match_child(cmdline, len, report, taken);
        if (row < 0) continue;
        // The same process still, and still the supervisor's: a pid taken
        // over by another program between the reads does not count.
        ProcStat after{};
        if (!read_proc_stat(static_cast<int>(pid), &after) || after.start_ticks != before.start_ticks ||
            after.ppid != report->pid) {
            continue;
        }
        ProgramStatus& program = report->programs[row];
        taken[row] = true;
        program.up = true;
        program.pid = static_cast<int>(pid);
        set_age(before.start_ticks, uptime, report->now_exact, &program.up_seconds, &program.since);
    }
    ::closedir(proc);
}

// The debug flag from the supervisor's own vector: any text behind its
// path. Behind an emulator the vector starts with the emulator's own texts,
// so the path is the last text named like the supervisor.
int debug_from_cmdline(const Report& report) {
    static char cmdline[8192];
    std::size_t len = 0;
    if (read_cmdline(report.pid, cmdline, sizeof cmdline, &len) <= 0) return -1;
    int found = -1;
    int index = 0;
    for (std::size_t at = 0; at < len; at += std::strlen(cmdline + at) + 1, ++index) {
        const char* slash = std::strrchr(cmdline + at, '/');
        if (std::strcmp(slash ? slash + 1 : cmdline + at, report.program_name) == 0) found = index;
    }
    if (found < 0) return -1;
    return index - 1 > found ? 1 : 0;
}

void read_supervisor(Report* report, dev_t dev, ino_t ino) {
    const LockHolder holder = find_lock_holder(major(dev), minor(dev), ino);
    if (!holder.known || holder.pid < 0) {
        report->running = Running::kUnknown;
        report->lock_hidden = holder.pid < 0;
        return;
    }
    if (holder.pid == 0) return;
    ProcStat stat{};
    if (!read_proc_stat(holder.pid, &stat)) return;  // it ended while being read
    report->running = Running::kYes;
    report->pid = holder.pid;
    const double uptime = uptime_seconds();
    set_age(stat.start_ticks, uptime, report->now_exact, &report->up_seconds, &report->since);
    find_children(report, uptime);
    report->debug = debug_from_cmdline(*report);
    for (int i = 0; i < report->program_count; ++i) {
        if (!report->programs[i].up) continue;
        // A running child shows what this pass really does.
        report->debug = report->programs[i].debug ? 1 : 0;
        report->mode_plugin = report->programs[i].plugin ? 1 : 0;
        report->mode_from_children = true;
        break;
    }
}

}  // namespace

int run_file_for(const char* operand, char* path, std::size_t size) {
    int n = 0;
    if (!operand) {
        n = std::snprintf(path, size, "%s%s%s", kRunDir, kDefaultSupervisor, kRunSuffix);
    } else if (std::strchr(operand, '/')) {
        n = std::snprintf(path, size, "%s", operand);
    } else {
        n = std::snprintf(path, size, "%s%s%s", kRunDir, operand, kRunSuffix);
    }
    return n > 0 && static_cast<std::size_t>(n) < size ? 0 : -1;
}

int restart_delay(const Ending& ending) {
    if (ending.exited_normally == 1) {
        for (int code : kNewPassCodes) {
            if (ending.code == code) return -1;
        }
        return kRestartDelaySeconds;
    }
    return ending.code == SIGSEGV ? segv_backoff_seconds(static_cast<std::uint32_t>(ending.segv_count)) : kRestartDelaySeconds;
}

void read_run_text(const char* text, std::size_t size, Report* report) {
    // The directory line, up to its newline (the working directory's text is
    // at most kPathBufSize - 1 characters).
    std::size_t at = 0;
    const std::size_t limit = size < static_cast<std::size_t>(kPathBufSize) ? size : kPathBufSize;
    const void* newline = std::memchr(text, '\n', limit);
    if (newline) {
        at = static_cast<std::size_t>(static_cast<const char*>(newline) - text) + 1;
        std::snprintf(report->directory, sizeof report->directory, "%.*s", static_cast<int>(at - 1), text);
        if (std::strlen(report->directory) != at - 1) report->directory[0] = '\0';  // a NUL inside
    }
    report->maybe_compacted = size - at + kExitLineMax >= static_cast<std::size_t>(kRunFileKept);
    read_config(report);

    int segv_count = 0;
    while (at < size) {
        const std::size_t len = run_file_line_length(text + at, size - at);
        const char* line = text + at;
        at += len;
        const std::size_t body = len > 0 && line[len - 1] == '\n' ? len - 1 : len;
        ExitLine exit_line{};
        if (parse_exit_line(line, body, &exit_line) != 0) {
            ++report->lines_skipped;
            continue;
        }
        ++report->exit_lines;
        if (exit_line.exited_normally == 0 && exit_line.code == SIGSEGV) ++segv_count;
        for (int i = 0; i < report->program_count; ++i) {
            ProgramStatus& program = report->programs[i];
            if (!same_text(exit_line.name, exit_line.name_len, program.name)) continue;
            ++program.endings;
            program.has_last = true;
            Ending& last = program.last;
            std::snprintf(last.line, sizeof last.line, "%.*s", static_cast<int>(body), line);
            std::snprintf(last.time, sizeof last.time, "%.*s", static_cast<int>(kTimeTextLen), exit_line.time);
            last.code = exit_line.code;
            last.exited_normally = exit_line.exited_normally;
            last.when = time_from_text(last.time);
            last.segv_count = segv_count;
        }
    }
}

int match_child(const char* cmdline, std::size_t len, Report* report, const bool* taken) {
    const char* args[kMaxArgs];
    int count = 0;
    for (std::size_t at = 0; at < len; at += std::strlen(cmdline + at) + 1) {
        if (count == kMaxArgs) {
            std::memmove(args, args + 1, sizeof args - sizeof args[0]);
            --count;
        }
        args[count++] = cmdline + at;
    }
    // The path is the vector's first text; behind an emulator it is the
    // second (binfmt_misc without argv[0] kept) or stands twice (the
    // emulator's operand, then argv[0]). The launcher's vector is the last
    // one that fits. Anything else, such as the supervisor's
    // "killall -9 -- NAME", is no program of the table.
    char plugin_path[kDataPathBufSize];
    for (int k = count - 1; k >= 0; --k) {
        if (k > 1 && std::strcmp(args[k - 1], args[k]) != 0) continue;
        for (int row = 0; row < report->program_count; ++row) {
            if (taken[row]) continue;
            ProgramStatus& program = report->programs[row];
            std::snprintf(plugin_path, sizeof plugin_path, "%s/%s", kDataDir, program.name);
            const bool plugin = std::strcmp(args[k], plugin_path) == 0;
            if (!plugin && std::strcmp(args[k], program.name) != 0) continue;
            int code = 0;
            bool debug = false;
            if (!launcher_tail(args + k + 1, count - k - 1, plugin, &code, &debug)) continue;
            std::snprintf(program.started_as, sizeof program.started_as, "%s", args[k]);
            program.restart_code = code;
            program.debug = debug;
            program.plugin = plugin;
            return row;
        }
    }
    return -1;
}

int gather(const char* run_file, Report* report) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    report->now = now.tv_sec;
    report->now_exact = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    report->running = Running::kNo;
    report->debug = -1;
    report->up_seconds = -1;
    report->run_file_bytes = -1;
    std::snprintf(report->run_file, sizeof report->run_file, "%s", run_file);
    take_program_name(run_file, report->program_name, sizeof report->program_name);
    read_record(report);
    report->mode_plugin = report->record_plugin;

    // Refused as the supervisor refuses it: never through a link (O_NOFOLLOW
    // answers ELOOP), and only a regular file. O_NONBLOCK keeps a FIFO from
    // stalling the open. No run file at all is no error: not running.
    UniqueFd fd(::open(run_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return 0;
        fail(errno == ELOOP ? "refused: the run file is a symbolic link" : "cannot read the run file", run_file,
             errno == ELOOP ? 0 : errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail("refused: the run file is not a regular file", run_file, 0);
        return -1;
    }
    const long size = read_whole(fd.get());
    if (size < 0) {
        fail("cannot read the run file", run_file, errno);
        return -1;
    }
    report->run_file_bytes = static_cast<long>(st.st_size);
    report->run_file_cut = st.st_size > static_cast<off_t>(size);
    read_run_text(g_run_text, static_cast<std::size_t>(size), report);
    read_supervisor(report, st.st_dev, st.st_ino);
    return 0;
}

int exit_status(const Report& report) {
    if (report.running == Running::kNo) return kStatusNotRunning;
    if (report.running == Running::kUnknown) return kStatusUnknown;
    for (int i = 0; i < report.program_count; ++i) {
        if (!report.programs[i].up) return kStatusProgramDown;
    }
    return kStatusAllUp;
}

}  // namespace kestal::status
