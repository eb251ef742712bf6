// SPDX-License-Identifier: MIT
// A private bubblewrap sandbox in which an end-to-end test runs the real
// supervisor binary.
//
// Inside the sandbox the machine's /usr and /etc are visible read-only; /tmp,
// /data and the program directory /opt/kestal are test-owned host directories,
// so a test can plant files before the start and inspect them afterwards; the
// sandbox has its own pid namespace, so killall sees only its processes, and
// its own network namespace (with only a loopback device), so that abstract
// unix socket names of one sandbox are not seen by another.
// Everything the sandbox runs ends with the test (the destructor stops it) and
// after kSandboxLifetimeSeconds at the latest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestal_e2e {

// Sandbox paths.
inline constexpr char kProgDir[] = "/opt/kestal";
inline constexpr char kSupervisorPath[] = "/opt/kestal/kestal-supervisor";
inline constexpr char kStatusPath[] = "/opt/kestal/kestal-status";
inline constexpr char kRunDir[] = "/tmp/.uci";
inline constexpr char kRunFile[] = "/tmp/.uci/kestal-supervisor.run";
inline constexpr char kFakeDir[] = "/tmp/fake";  // fake programs' logs and plans
inline constexpr char kCtlDir[] = "/run/kestal-e2e";  // harness files (sleep log, pid file)

inline constexpr std::chrono::seconds kWaitTimeout{60};
inline constexpr unsigned kSandboxLifetimeSeconds = 240;

// One start of a fake program, as it logged it.
struct FakeStart {
    int pid = 0;  // in the sandbox's pid namespace, as the supervisor sees it
    std::vector<int> fds;
    std::vector<std::string> argv;
};

struct ExecResult {
    int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
    std::string output;
};

// Quotes a word for /bin/sh.
std::string sh_quote(const std::string& word);

// The whole content of a file, or "" when it cannot be read.
std::string slurp(const std::string& path);

// The number after "FIELD:" in text laid out as /proc/PID/status and
// smaps_rollup are, or -1.
long proc_field(const std::string& text, const std::string& field);

// A field of /proc/PID/status ("PPid", "VmRSS", "VmHWM"), or -1.
long status_field(pid_t host_pid, const std::string& field);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWaitTimeout);

class Sandbox {
public:
    struct Options {
        bool with_data = true;        // bind a test-owned directory at /data
        bool data_read_only = false;  // ... read-only inside (the host side stays writable)
        // Above 0: /tmp is a tmpfs of this many bytes (rounded up to whole
        // pages), mounted in a private mount namespace of the test process so
        // that host() still reaches it; /tmp/fake stays a host directory
        // outside it. Needs root.
        std::size_t tmp_size = 0;
        bool without_killall = false;  // killall is there but cannot be executed
        // Not empty: the file at this sandbox path (under /tmp, /data or
        // /opt/kestal, written before the start) is bound over every killall
        // of the command path, in place of the real one.
        std::string killall_stand_in;
        // Everything the sandbox runs is killed after this many seconds.
        unsigned lifetime_seconds = kSandboxLifetimeSeconds;
        // Not empty: the sandbox's /etc/passwd and /etc/group, in place of
        // the machine's.
        std::string passwd;
        std::string group;
    };

    // How to run the supervisor (or another program) in the sandbox.
    struct Command {
        std::string argv0 = kSupervisorPath;  // argv[0] as the program sees it
        std::string file;                     // executable; empty: kSupervisorPath
        std::vector<std::string> args;        // argv[1..]
        std::string cwd = "/";
        std::string prelude;                  // shell lines run first, in cwd (start() only)
        std::vector<std::string> env;         // NAME=VALUE, for the program only
        bool sleep_shim = false;              // sleep() returns at once, logged to sleeps()
        int sleep_real_from = 0;              // ... but from this call on (1 for the first) for real
        int fail_fork = 0;                    // the Nth child start (clone) fails (0: none)
        std::string slow_fork;                // "N:MS": the Nth child waits MS ms before it goes on
        std::string fail_prctl;               // "OPTION[:ARG2]": the supervisor's children are refused that prctl (EINVAL)
        bool under_launcher = true;           // put KESTAL_SUPERVISOR_LAUNCHER in front
        std::vector<std::string> preload;     // further LD_PRELOAD shims, host paths (start() only)
        // Words put in front of the program (and of the launcher), such as
        // a shell or a nested bwrap that then executes it (exec() only).
        std::vector<std::string> wrapper;
        // exec() only: run with the sandbox's files but in this process's pid
        // namespace rather than the sandbox's.
        bool outside_pid_namespace = false;
    };

    Sandbox();
    explicit Sandbox(Options options);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // False when the binary under test runs through a launcher (an emulator),
    // where the LD_PRELOAD shims of this machine cannot reach it, and when it
    // cannot take preload shims at all (KESTAL_E2E_NO_SHIMS, a static binary).
    static bool shims_usable();

    // True when the binary under test is another machine's, executed directly
    // through binfmt_misc and the emulator it names. The kernel then hands the
    // emulator the binary on the lowest free descriptor, and qemu-user, which
    // takes descriptor 0 for "none", leaves it open in the program when that
    // was 0: a closed standard input cannot be shown there.
    static bool through_binfmt();

    // The host path of a sandbox path under /tmp, /data, /opt/kestal or the
    // harness directory.
    std::string host(const std::string& sandbox_path) const;

    // Copies the supervisor binary under test, or the fake program, to a
    // sandbox path (mode 0755).
    void install_supervisor(const std::string& sandbox_path = kSupervisorPath) const;
    void install_fake(const std::string& sandbox_path) const;
    // The status reader under test, built for the supervisor's machine.
    void install_status(const std::string& sandbox_path = kStatusPath) const;
    // The stand-in for the unpack tool m01_load: runs its arguments as a command.
    void install_unpack_tool(const std::string& sandbox_path = std::string(kProgDir) + "/m01_load") const;
    void write_file(const std::string& sandbox_path, const std::string& content, mode_t mode = 0644) const;
    std::optional<std::string> read_file(const std::string& sandbox_path) const;
    bool exists(const std::string& sandbox_path) const;  // without following a final link

    // The fake program `name`'s plan (line N for its Nth start), its starts
    // and the pids that logged SIGTERM.
    void set_plan(const std::string& name, const std::vector<std::string>& lines) const;
    std::vector<FakeStart> starts(const std::string& name) const;
    std::vector<int> terms(const std::string& name) const;
    bool wait_starts(const std::string& name, std::size_t count) const;

    // Delays asked of sleep(), with the sleep shim.
    std::vector<unsigned> sleeps() const;

    // Starts the sandbox with `command` as its main program; its exit status
    // becomes the sandbox's. Output (stdout and stderr) goes to output().
    void start(const Command& command);
    std::string output() const;
    bool wait_output(const std::string& needle) const;
    bool running();
    // The main program's exit status, once the sandbox has ended.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWaitTimeout);
    void stop();

    // Runs a second program in the running sandbox, with its own output, and
    // waits for it.
    ExecResult exec(const Command& command, std::chrono::milliseconds timeout = kWaitTimeout);

    // Processes of the running sandbox, by their pid inside it.
    pid_t host_pid(int sandbox_pid) const;  // -1 when there is none
    bool alive(int sandbox_pid) const;      // a zombie counts as ended
    int main_pid();                         // the main program's pid inside, -1 until known
    pid_t main_host_pid();                  // ... and on this machine, once known (waits)

private:
    std::vector<std::string> program_argv(const Command& command, bool with_pid_file) const;
    std::vector<std::string> bwrap_mounts(const Command& command) const;
    std::string pid_namespace() const;
    void remove_tree();

    Options options_;
    std::string root_;  // host directory holding everything of this sandbox
    pid_t bwrap_pid_ = -1;
    std::optional<int> exit_status_;
    int exec_count_ = 0;
};

}  // namespace kestal_e2e
