// SPDX-License-Identifier: MIT
#include "status/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "files/boot_record.h"
#include "files/config.h"
#include "files/dirs.h"
#include "files/fd.h"
#include "files/json_file.h"
#include "files/run_file.h"
#include "status/proc.h"
#include "supervisor/cycle.h"
#include "supervisor/launcher.h"
#include "supervisor/startup.h"

namespace kestal::status {

namespace {

constexpr char kDefaultSupervisor[] = "kestal-supervisor";
constexpr char kRunSuffix[] = ".run";
constexpr int kMaxArgs = 64;           // the last texts of a vector looked at
constexpr std::size_t kCommLen = 15;   // the kernel's command name

// One argument vector at a time.
char g_cmdline[8192];

// "kestal-status: PATH: WHAT", and the error's text when there is one.
void fail(const char* what, const char* path, int error) {
    std::fprintf(stderr, "kestal-status: %s: %s%s%s\n", path, what, error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
}

bool same_text(const char* a, std::size_t a_len, const char* b) {
    return std::strlen(b) == a_len && std::strncmp(a, b, a_len) == 0;
}

// NAME of /some/dir/NAME.run (the whole base name when it has no ".run").
Text program_name_of(const char* run_file) {
    const std::string_view base = program_base_name(run_file);
    const std::size_t suffix = sizeof kRunSuffix - 1;
    const bool has_suffix = base.size() > suffix && std::strcmp(base.data() + base.size() - suffix, kRunSuffix) == 0;
    return Text{base.data(), base.size() - (has_suffix ? suffix : 0)};
}

// Reads the file behind `fd` from its start, in one pass, leaving room for
// a few lines appended since `size` was seen but never passing the cap.
long read_whole(int fd, off_t size, MallocPtr<char>* run_text) {
    std::size_t room = static_cast<std::size_t>(size) + 4 * (kExitLineMax + 1);
    if (room > static_cast<std::size_t>(kRunFileCap)) room = kRunFileCap;
    run_text->reset(static_cast<char*>(std::malloc(room + 1)));
    char* text = run_text->get();
    if (!text) return -1;
    std::size_t got = 0;
    while (got < room) {
        const ssize_t n = ::read(fd, text + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text[got] = '\0';
    return static_cast<long>(got);
}

void read_record(Report* report, CjsonPtr* record) {
    record->reset(read_boot_record());
    const BootGate gate = boot_record_gate(record->get());
    report->record_stale = gate == BootGate::kStale;
    report->record_plugin = gate == BootGate::kPlugin ? 1 : 0;
    report->record_version = *record ? json_get_string(record->get(), "version") : nullptr;
}

void read_config(Report* report) {
    if (report->directory.len == 0) return;
    char path[kDataPathBufSize];
    std::snprintf(path, sizeof path, "%.*s/config", static_cast<int>(report->directory.len), report->directory.data);
    report->config_read = load_config(path, &report->table) == 0;
    if (!report->config_read) return;
    report->program_count = report->table.process_count;
    for (int i = 0; i < report->program_count; ++i) {
        const ProcessEntry& row = report->table.process_table[static_cast<std::size_t>(i)];
        report->programs[i].name = row.name;
        report->programs[i].watchdog_seconds = row.watchdog_seconds;
        report->programs[i].up_seconds = -1;
    }
}

// How long ago a process started, in whole seconds, and when (the start
// time is taken from the exact age, so that it is not a second late).
void set_age(unsigned long long start_ticks, double boot_now, double now, long* seconds, std::time_t* since) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot_now < 0 || hz <= 0) return;
    double age = boot_now - static_cast<double>(start_ticks) / static_cast<double>(hz);
    if (age < 0) age = 0;
    *seconds = static_cast<long>(age);
    *since = static_cast<std::time_t>(now - age);
}

// The row, not yet found up, whose program has this command name: a zombie
// keeps the name of what it executed, and nothing else.
int row_of_command(const Report& report, const char* comm, const bool* taken) {
    for (int row = 0; row < report.program_count; ++row) {
        const std::string_view base = program_base_name(report.programs[row].name);
        if (!taken[row] && std::strncmp(base.data(), comm, kCommLen) == 0 &&
            (base.size() >= kCommLen || comm[base.size()] == '\0')) {
            return row;
        }
    }
    return -1;
}

// The supervisor's children that run a row's program or ended without the
// supervisor having reaped them yet. A row has one child at most: the
// supervisor starts it again only once it has reaped the last.
void find_children(Report* report, double boot_now) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    bool taken[kMaxProcesses] = {};
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const int pid = static_cast<int>(std::strtol(entry->d_name, &end, 10));
        ProcStat before{};
        if (pid <= 0 || *end != '\0' || !read_proc_stat(pid, &before) || before.ppid != report->pid) continue;
        int row = -1;
        if (before.state == 'Z') {
            row = row_of_command(*report, before.comm, taken);
            if (row < 0) continue;
            report->programs[row].unreaped = true;
        } else {
            row = match_child(g_cmdline, read_cmdline(pid, g_cmdline, sizeof g_cmdline), report, taken);
            // The same process still, and still the supervisor's: a pid taken
            // over by another program between the reads does not count.
            ProcStat after{};
            if (row < 0 || !read_proc_stat(pid, &after) || after.start_ticks != before.start_ticks ||
                after.ppid != report->pid) {
                continue;
            }
            report->programs[row].up = true;
            set_age(before.start_ticks, boot_now, report->now, &report->programs[row].up_seconds,
                    &report->programs[row].since);
        }
        taken[row] = true;
        report->programs[row].pid = pid;
    }
    ::closedir(proc);
}

// The debug flag from the supervisor's own vector: any text behind its
// path. Behind an emulator the vector starts with the emulator's own texts,
// so the path is the last text named like the supervisor.
int debug_from_cmdline(const Report& report) {
    const std::size_t len = read_cmdline(report.pid, g_cmdline, sizeof g_cmdline);
    int found = -1;
    int index = 0;
    for (std::size_t at = 0; at < len; at += std::strlen(g_cmdline + at) + 1, ++index) {
        const std::string_view base = program_base_name(g_cmdline + at);
        if (base.size() == report.program_name.len &&
            std::strncmp(base.data(), report.program_name.data, base.size()) == 0) {
            found = index;
        }
    }
    if (found < 0) return -1;
    return index - 1 > found ? 1 : 0;
}

void unknown(Report* report, Unseen why) {
    report->running = Running::kUnknown;
    report->unseen = why;
}

void read_supervisor(Report* report, dev_t dev, ino_t ino) {
    const int holder = find_lock_holder(major(dev), minor(dev), ino);
    if (holder < 0) return unknown(report, Unseen::kNoLockTable);
    // The lock table leaves out holders that this pid namespace cannot see:
    // only in the initial one does no holder mean that nobody holds it.
    if (holder == 0) {
        if (!in_initial_pid_namespace()) unknown(report, Unseen::kOtherNamespace);
        return;
    }
    report->pid = holder;
    ProcStat stat{};
    if (!read_proc_stat(holder, &stat)) return unknown(report, Unseen::kHolderGone);
    report->running = Running::kYes;
    const double boot_now = boot_seconds();
    set_age(stat.start_ticks, boot_now, report->now, &report->up_seconds, &report->since);
    find_children(report, boot_now);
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

// Whether `args` is the vector that the launcher builds for `path`: the
// "-r" code and "-d" are read from it, then the whole is built again and
// compared.
bool launcher_vector(const char* const* args, int count, const char* path, int plugin, int* code, bool* debug) {
    if (count < 1 || std::strcmp(args[0], path) != 0) return false;
    int at = 1;
    *code = 0;
    if (count > 2 && std::strcmp(args[1], "-r") == 0) {
        *code = static_cast<int>(std::strtol(args[2], nullptr, 10));
        at = 3;
    }
    *debug = at < count && std::strcmp(args[at], "-d") == 0;
    ArgVector expected;
    build_arg_vector(expected, path, *code, *debug ? 1 : 0, plugin);
    if (expected.count != count) return false;
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(expected.entries[static_cast<std::size_t>(i)], args[i]) != 0) return false;
    }
    return true;
}

}  // namespace

int run_file_for(const char* operand, char* path, std::size_t size) {
    const bool whole = operand && std::strchr(operand, '/');
    const int n = std::snprintf(path, size, "%s%s%s", whole ? "" : kRunDir, operand ? operand : kDefaultSupervisor,
                                whole ? "" : kRunSuffix);
    return n > 0 && static_cast<std::size_t>(n) < size ? 0 : -1;
}

Restart restart_after(const Report& report, const ProgramStatus& program) {
    Restart restart{Restart::kNone, 0, false};
    if (report.running != Running::kYes || program.up || program.unreaped || !program.has_last ||
        program.last.when < 0) {
        return restart;
    }
    const Ending& last = program.last;
    if (protocol_action(last.code, last.exited_normally) != EndingAction::kRestartProgram) {
        restart.kind = Restart::kNewPass;
        return restart;
    }
    restart.kind = Restart::kDelay;
    restart.delay = restart_delay_seconds(last.code, last.exited_normally, last.segv_count);
    // Whether the ending counted against a plugin pass depends on how long
    // the program ran, which only the supervisor knows: a run too short to
    // be healthy would count.
    restart.fallback_possible = count_plugin_run(report.table.plugin_fallback, report.mode_plugin, 0, 0) > 0;
    return restart;
}

void read_run_text(const char* text, std::size_t size, Report* report) {
    std::size_t at = directory_line_length(text, size);
    if (at > 0 && !std::memchr(text, '\0', at)) report->directory = Text{text, at - 1};
    report->maybe_compacted = size - at + kExitLineMax >= static_cast<std::size_t>(kRunFileKept);
    read_config(report);

    std::uint32_t segv_count = 0;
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
        if (is_segv_ending(exit_line.code, exit_line.exited_normally)) ++segv_count;
        for (int i = 0; i < report->program_count; ++i) {
            ProgramStatus& program = report->programs[i];
            if (!same_text(exit_line.name, exit_line.name_len, program.name)) continue;
            ++program.endings;
            program.has_last = true;
            program.last = Ending{Text{line, body}, exit_line.code, exit_line.exited_normally,
                                  time_from_text(exit_line.time), segv_count};
        }
    }
}

int match_child(const char* cmdline, std::size_t len, Report* report, const bool* taken) {
    // The last kMaxArgs texts.
    int total = 0;
    for (std::size_t at = 0; at < len; at += std::strlen(cmdline + at) + 1) ++total;
    const char* args[kMaxArgs];
    int count = 0;
    for (std::size_t at = 0; at < len; at += std::strlen(cmdline + at) + 1) {
        if (total-- <= kMaxArgs) args[count++] = cmdline + at;
    }
    // The path is the vector's first text; behind an emulator it is the
    // second (binfmt_misc without argv[0] kept) or stands twice (the
    // emulator's operand, then argv[0]). The launcher's vector is the last
    // one that fits. Anything else, such as the supervisor's
    // "killall -9 -- NAME", is no program of the table.
    char path[kDataPathBufSize];
    for (int k = count - 1; k >= 0; --k) {
        if (k > 1 && std::strcmp(args[k - 1], args[k]) != 0) continue;
        for (int row = 0; row < report->program_count; ++row) {
            if (taken[row]) continue;
            ProgramStatus& program = report->programs[row];
            for (int plugin = 0; plugin <= 1; ++plugin) {
                program_path(program.name, plugin, path);
                int code = 0;
                bool debug = false;
                if (!launcher_vector(args + k, count - k, path, plugin, &code, &debug)) continue;
                program.restart_code = code;
                program.debug = debug;
                program.plugin = plugin == 1;
                return row;
            }
        }
    }
    return -1;
}

int gather(const char* run_file, Report* report, Sources* sources) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    report->now = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    report->running = Running::kNo;
    report->debug = -1;
    report->up_seconds = -1;
    report->run_file_bytes = -1;
    report->run_file = run_file;
    report->program_name = program_name_of(run_file);
    read_record(report, &sources->record);
    report->mode_plugin = report->record_plugin;

    // Refused as the supervisor refuses it. No run file at all is no error:
    // not running.
    bool not_regular = false;
    UniqueFd fd = open_regular_file(run_file, O_RDONLY, &not_regular);
    if (!fd.valid() && !not_regular && errno == ENOENT) return 0;
    struct stat st {};
    const long size = fd.valid() && ::fstat(fd.get(), &st) == 0 ? read_whole(fd.get(), st.st_size, &sources->run_text) : -1;
    if (size < 0) {
        const int error = errno;
        fail(not_regular       ? "refused: the run file is not a regular file"
             : error == ELOOP ? "refused: the run file is a symbolic link"
                              : "cannot read the run file",
             run_file, not_regular || error == ELOOP ? 0 : error);
        return -1;
    }
    report->run_file_bytes = static_cast<long>(st.st_size);
    report->run_file_cut = st.st_size > static_cast<off_t>(size);
    read_run_text(sources->run_text.get(), static_cast<std::size_t>(size), report);
    read_supervisor(report, st.st_dev, st.st_ino);
    return 0;
}

int exit_status(const Report& report) {
    if (report.running == Running::kNo) return kStatusNotRunning;
    // Running, but whether its programs are up cannot be told without them.
    if (report.running == Running::kUnknown || !report.config_read) return kStatusUnknown;
    for (int i = 0; i < report.program_count; ++i) {
        if (!report.programs[i].up) return kStatusProgramDown;
    }
    return kStatusAllUp;
}

}  // namespace kestal::status
