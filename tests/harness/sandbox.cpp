// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace kestal_e2e {

namespace {

// Harness binaries, bound read-only.
constexpr char kSandboxInit[] = "/opt/kestal-e2e/sandbox_init";
constexpr char kSleepShim[] = "/opt/kestal-e2e/sleep_shim.so";
constexpr char kForkShim[] = "/opt/kestal-e2e/fork_shim.so";
constexpr char kMainPidFile[] = "/run/kestal-e2e/main.pid";
constexpr char kSleepLog[] = "/run/kestal-e2e/sleep.log";
constexpr char kExtraShimDir[] = "/opt/kestal-e2e/preload";
constexpr char kSandboxPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr char kBusybox[] = "/bin/busybox";

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The binary under test: the build's, unless the environment names another
// (for instance a cross-built one, together with a launcher).
std::string supervisor_binary() { return env_or("KESTAL_SUPERVISOR_UNDER_TEST", KESTAL_E2E_SUPERVISOR); }
// The status reader that goes with it (KESTAL_STATUS_UNDER_TEST).
std::string status_binary() { return env_or("KESTAL_STATUS_UNDER_TEST", KESTAL_E2E_STATUS); }

// KESTAL_SUPERVISOR_LAUNCHER: words put in front of the supervisor inside the
// sandbox, such as "qemu-mipsel-static -L /path/to/sysroot -0 {argv0}";
// "{argv0}" stands for the argv[0] that the test wants the supervisor to see.
std::vector<std::string> launcher_words() {
    std::vector<std::string> words;
    std::istringstream in(env_or("KESTAL_SUPERVISOR_LAUNCHER", ""));
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The fixtures that run beside the supervisor: the build's own, unless the
// environment names ones built for the machine of the supervisor under test.
std::string fake_prog_binary() { return env_or("KESTAL_FAKE_PROG_UNDER_TEST", KESTAL_E2E_FAKE_PROG); }
std::string unpack_tool_binary() { return env_or("KESTAL_UNPACK_TOOL_UNDER_TEST", KESTAL_E2E_UNPACK_TOOL); }

bool env_flag(const char* name) { return env_or(name, "") == "1"; }

// KESTAL_E2E_SYSROOT: loader and libraries for programs of another machine,
// which qemu-user (run by binfmt_misc) finds through QEMU_LD_PREFIX.
std::string sysroot() { return env_or("KESTAL_E2E_SYSROOT", ""); }

// KESTAL_E2E_USERLAND: "busybox" puts busybox in place of killall, sh and tar,
// as on the device; unset or empty keeps this machine's tools.
bool busybox_userland() {
    const std::string userland = env_or("KESTAL_E2E_USERLAND", "");
    if (!userland.empty() && userland != "busybox") {
        throw std::invalid_argument("KESTAL_E2E_USERLAND must be busybox or empty, not " + userland);
    }
    return !userland.empty();
}

bool starts_with_dir(const std::string& path, const std::string& dir) {
    return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Starts `argv` with a clean environment (but for the emulator's sysroot),
// stdin from /dev/null and stdout and stderr to `output`. Nothing else of this
// process is inherited, and the program is killed by SIGALRM after
// `lifetime_seconds`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output,
            unsigned lifetime_seconds = kSandboxLifetimeSeconds) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text = {std::string("PATH=") + kSandboxPath, "HOME=/"};
    if (const char* tz = std::getenv("TZ")) env_text.push_back(std::string("TZ=") + tz);
    // Every process in the sandbox inherits it, the supervisor among them.
    if (!sysroot().empty()) env_text.push_back("QEMU_LD_PREFIX=" + sysroot());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) _exit(125);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
            for (int fd = 3; fd < 65536; ++fd) ::close(fd);
        }
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(lifetime_seconds);
        ::execve(args[0], args.data(), env.data());
        _exit(127);
    }
    return pid;
}

// The pid of a child of `parent`, or -1.
pid_t child_of(pid_t parent) {
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        if (status_field(pid, "PPid") == parent) return pid;
    }
    return -1;
}

bool host_process_ended(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(") ");
    if (close == std::string::npos) return true;
    char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

// Mounts made by this process from now on stay in a mount namespace of its
// own and vanish with it, whatever happens to the test.
void enter_private_mount_namespace() {
    static bool entered = false;
    if (entered) return;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error(std::string("private mount namespace: ") + std::strerror(errno));
    }
    entered = true;
}

// The sandbox path at which an extra preload shim is bound.
std::string extra_shim_path(const std::string& host_path) {
    return std::string(kExtraShimDir) + "/" + fs::path(host_path).filename().string();
}

// bwrap words binding busybox over each of the device's tools wherever the
// sandbox's PATH has one. Busybox picks its applet from argv[0], which every
// caller sets to the tool's name (execvp, system()'s "sh"). A path that is a
// link is bound at its target, so that the bind lands where the link leads
// (sh is a link to dash).
std::vector<std::string> busybox_binds() {
    std::error_code ec;
    if (!fs::is_regular_file(kBusybox, ec)) {
        throw std::runtime_error(std::string("KESTAL_E2E_USERLAND=busybox: no ") + kBusybox +
                                 " (apt-get install busybox)");
    }
    const std::string busybox = fs::canonical(kBusybox).string();
    std::vector<std::string> words;
    std::vector<std::string> targets;
    for (const char* tool : {"killall", "sh", "tar"}) {
        bool found = false;
        for (const auto& dir : split(kSandboxPath, ':')) {
            const fs::path path = fs::path(dir) / tool;
            if (!fs::exists(path, ec)) continue;
            found = true;
            const std::string target = fs::canonical(path, ec).string();
            if (ec || std::find(targets.begin(), targets.end(), target) != targets.end()) continue;
            targets.push_back(target);
            words.insert(words.end(), {"--ro-bind", busybox, target});
        }
        if (!found) throw std::runtime_error(std::string("KESTAL_E2E_USERLAND=busybox: no ") + tool + " to replace");
    }
    return words;
}

}  // namespace

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long proc_field(const std::string& text, const std::string& field) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

long status_field(pid_t host_pid, const std::string& field) {
    return proc_field(slurp("/proc/" + std::to_string(host_pid) + "/status"), field);
}

std::string sh_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Sandbox::Sandbox() : Sandbox(Options{}) {}

Sandbox::Sandbox(Options options) : options_(options) {
    std::string pattern = env_or("TMPDIR", "/tmp") + "/kestal-e2e-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* dir : {"tmp", "tmp/fake", "prog", "ctl"}) fs::create_directories(root_ + "/" + dir);
    if (options_.with_data) fs::create_directories(root_ + "/data");
    for (const auto& [name, content] : {std::pair{"/passwd", &options_.passwd}, std::pair{"/group", &options_.group}}) {
        if (content->empty()) continue;
        std::ofstream out(root_ + name);
        out << *content;
        if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + name);
    }
    if (options_.tmp_size > 0) {
        enter_private_mount_namespace();
        fs::create_directories(root_ + "/fake");
        const std::string size = "size=" + std::to_string(options_.tmp_size) + ",mode=1777";
        if (::mount("tmpfs", (root_ + "/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
            throw std::runtime_error(std::string("tmpfs at /tmp: ") + std::strerror(errno));
        }
        fs::create_directories(root_ + "/tmp/fake");  // where root_/fake is bound
    }
}

// A sanitizer report anywhere in a sandbox's output fails the test, also when
// the test does not look at the exit status.
static void expect_no_sanitizer_report(const std::string& output) {
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        EXPECT_EQ(output.find(marker), std::string::npos) << "sanitizer report:\n" << output;
    }
}

Sandbox::~Sandbox() {
    stop();
    expect_no_sanitizer_report(output());
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "---- sandbox %s, output:\n%s\n----\n", root_.c_str(), output().c_str());
    }
    if (!std::getenv("KESTAL_E2E_KEEP")) remove_tree();
}

// The preload shims must match the binary under test: the build's own for the
// build's binary, or ones built for the emulated machine, named by
// KESTAL_SLEEP_SHIM_UNDER_TEST and KESTAL_FORK_SHIM_UNDER_TEST.
bool Sandbox::shims_usable() {
    if (env_flag("KESTAL_E2E_NO_SHIMS")) return false;
    return launcher_words().empty() ||
           (std::getenv("KESTAL_SLEEP_SHIM_UNDER_TEST") && std::getenv("KESTAL_FORK_SHIM_UNDER_TEST"));
}

bool Sandbox::through_binfmt() { return !sysroot().empty() && launcher_words().empty(); }

std::string Sandbox::host(const std::string& sandbox_path) const {
    if (options_.tmp_size > 0 && starts_with_dir(sandbox_path, kFakeDir)) {
        return root_ + "/fake" + sandbox_path.substr(std::strlen(kFakeDir));
    }
    const std::pair<const char*, const char*> mounts[] = {
        {"/tmp", "tmp"}, {"/data", "data"}, {kProgDir, "prog"}, {kCtlDir, "ctl"}};
    for (const auto& [inside, outside] : mounts) {
        if (starts_with_dir(sandbox_path, inside)) {
            return root_ + "/" + outside + sandbox_path.substr(std::strlen(inside));
        }
    }
    throw std::invalid_argument("no host directory behind " + sandbox_path);
}

void Sandbox::install_supervisor(const std::string& sandbox_path) const {
    write_file(sandbox_path, slurp(supervisor_binary()), 0755);
}

void Sandbox::install_status(const std::string& sandbox_path) const {
    write_file(sandbox_path, slurp(status_binary()), 0755);
}

void Sandbox::install_fake(const std::string& sandbox_path) const {
    write_file(sandbox_path, slurp(fake_prog_binary()), 0755);
}

void Sandbox::install_unpack_tool(const std::string& sandbox_path) const {
    write_file(sandbox_path, slurp(unpack_tool_binary()), 0755);
}

void Sandbox::write_file(const std::string& sandbox_path, const std::string& content, mode_t mode) const {
    const std::string path = host(sandbox_path);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out || ::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
}

std::optional<std::string> Sandbox::read_file(const std::string& sandbox_path) const {
    const std::string path = host(sandbox_path);
    if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
    return slurp(path);
}

bool Sandbox::exists(const std::string& sandbox_path) const {
    struct stat st {};
    return ::lstat(host(sandbox_path).c_str(), &st) == 0;
}

void Sandbox::set_plan(const std::string& name, const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_file(std::string(kFakeDir) + "/" + name + ".plan", text);
}

std::vector<FakeStart> Sandbox::starts(const std::string& name) const {
    std::vector<FakeStart> result;
    const std::string log = read_file(std::string(kFakeDir) + "/" + name + ".log").value_or("");
    for (const auto& line : split(log, '\n')) {
        std::vector<std::string> fields = split(line, '\t');
        if (fields.size() < 3 || fields[0] != "start") continue;
        FakeStart start;
        start.pid = std::atoi(fields[1].c_str());
        for (const auto& fd : split(fields[2], ',')) start.fds.push_back(std::atoi(fd.c_str()));
        for (std::size_t i = 3; i < fields.size(); ++i) start.argv.push_back(unescape(fields[i]));
        // A trailing empty argument leaves no field behind the last tab.
        if (!line.empty() && line.back() == '\t') start.argv.emplace_back();
        result.push_back(start);
    }
    return result;
}

std::vector<int> Sandbox::terms(const std::string& name) const {
    std::vector<int> pids;
    const std::string log = read_file(std::string(kFakeDir) + "/" + name + ".log").value_or("");
    for (const auto& line : split(log, '\n')) {
        if (line.rfind("term\t", 0) == 0) pids.push_back(std::atoi(line.c_str() + 5));
    }
    return pids;
}

bool Sandbox::wait_starts(const std::string& name, std::size_t count) const {
    return wait_until([&] { return starts(name).size() >= count; });
}

std::vector<unsigned> Sandbox::sleeps() const {
    std::vector<unsigned> delays;
    for (const auto& line : split(read_file(kSleepLog).value_or(""), '\n')) {
        if (!line.empty()) delays.push_back(static_cast<unsigned>(std::stoul(line)));
    }
    return delays;
}

std::vector<std::string> Sandbox::program_argv(const Command& command, bool with_pid_file) const {
    std::vector<std::string> argv = {kSandboxInit, "-C", command.cwd};
    if (with_pid_file) argv.insert(argv.end(), {"-p", kMainPidFile});
    if (env_flag("KESTAL_E2E_NO_CLOSE_RANGE")) argv.push_back("-c");
    std::vector<std::string> env = command.env;
    // For a sanitizer build of the supervisor: the preload shims come before
    // the sanitizer runtime, and any report ends the process with an error.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:exitcode=86");
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86");
    std::string preload;
    if (command.sleep_shim) {
        preload = kSleepShim;
        env.push_back(std::string("KESTAL_SLEEP_LOG=") + kSleepLog);
        if (command.sleep_real_from > 0) env.push_back("KESTAL_SLEEP_REAL_FROM=" + std::to_string(command.sleep_real_from));
    }
    if (command.fail_fork > 0 || !command.slow_fork.empty() || !command.fail_prctl.empty()) {
        preload += (preload.empty() ? "" : ":") + std::string(kForkShim);
        if (command.fail_fork > 0) env.push_back("KESTAL_FAIL_FORK=" + std::to_string(command.fail_fork));
        if (!command.slow_fork.empty()) env.push_back("KESTAL_SLOW_FORK=" + command.slow_fork);
        if (!command.fail_prctl.empty()) env.push_back("KESTAL_FAIL_PRCTL=" + command.fail_prctl);
    }
    for (const auto& shim : command.preload) preload += (preload.empty() ? "" : ":") + extra_shim_path(shim);
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
    for (const auto& e : env) argv.insert(argv.end(), {"-e", e});

    const std::string file = command.file.empty() ? kSupervisorPath : command.file;
    const std::vector<std::string> launcher = command.under_launcher ? launcher_words() : std::vector<std::string>{};
    // sandbox_init takes the file to execute, then the whole vector; a
    // wrapper executes what follows it with argv[0] as its path.
    if (!command.wrapper.empty()) {
        argv.push_back(command.wrapper[0]);
        argv.insert(argv.end(), command.wrapper.begin(), command.wrapper.end());
    }
    if (launcher.empty()) {
        if (command.wrapper.empty()) argv.push_back(file);
        argv.push_back(command.wrapper.empty() ? command.argv0 : file);
    } else {
        if (command.wrapper.empty()) argv.push_back(launcher[0]);
        argv.push_back(launcher[0]);
        for (std::size_t i = 1; i < launcher.size(); ++i) {
            argv.push_back(launcher[i] == "{argv0}" ? command.argv0 : launcher[i]);
        }
        argv.push_back(file);
    }
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    return argv;
}

std::vector<std::string> Sandbox::bwrap_mounts(const Command& command) const {
    std::vector<std::string> argv = {KESTAL_E2E_BWRAP, "--ro-bind", "/usr", "/usr"};
    // The top-level library and program directories: links into /usr on a
    // merged-/usr system, bound read-only where they are real directories.
    for (const char* dir : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        if (fs::is_symlink(dir, ec)) {
            argv.insert(argv.end(), {"--symlink", fs::read_symlink(dir, ec).string(), dir});
        } else if (fs::is_directory(dir, ec)) {
            argv.insert(argv.end(), {"--ro-bind", dir, dir});
        }
    }
    argv.insert(argv.end(), {"--ro-bind", "/etc", "/etc", "--dev", "/dev", "--proc", "/proc"});
    if (!options_.passwd.empty()) argv.insert(argv.end(), {"--ro-bind", root_ + "/passwd", "/etc/passwd"});
    if (!options_.group.empty()) argv.insert(argv.end(), {"--ro-bind", root_ + "/group", "/etc/group"});
    argv.insert(argv.end(), {"--bind", root_ + "/tmp", "/tmp", "--bind", root_ + "/prog", kProgDir});
    if (options_.tmp_size > 0) argv.insert(argv.end(), {"--bind", root_ + "/fake", kFakeDir});
    argv.insert(argv.end(), {"--bind", root_ + "/ctl", kCtlDir});
    if (options_.with_data) {
        argv.insert(argv.end(), {options_.data_read_only ? "--ro-bind" : "--bind", root_ + "/data", "/data"});
    }
    if (busybox_userland()) {
        for (auto& word : busybox_binds()) argv.push_back(word);
    }
    // Something else in place of every killall of the path: /dev/null, whose
    // execution fails with EACCES, or a test's stand-in.
    std::string killall_replacement;
    if (options_.without_killall) killall_replacement = "/dev/null";
    if (!options_.killall_stand_in.empty()) killall_replacement = host(options_.killall_stand_in);
    if (!killall_replacement.empty()) {
        for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"}) {
            const std::string killall = std::string(dir) + "/killall";
            std::error_code ec;
            if (fs::exists(killall, ec)) argv.insert(argv.end(), {"--ro-bind", killall_replacement, killall});
        }
    }
    for (const auto& shim : command.preload) argv.insert(argv.end(), {"--ro-bind", shim, extra_shim_path(shim)});

    argv.insert(argv.end(), {"--ro-bind", KESTAL_E2E_SANDBOX_INIT, kSandboxInit});
    if (command.sleep_shim) {
        argv.insert(argv.end(), {"--ro-bind", env_or("KESTAL_SLEEP_SHIM_UNDER_TEST", KESTAL_E2E_SLEEP_SHIM), kSleepShim});
    }
    if (command.fail_fork > 0 || !command.slow_fork.empty() || !command.fail_prctl.empty()) {
        argv.insert(argv.end(), {"--ro-bind", env_or("KESTAL_FORK_SHIM_UNDER_TEST", KESTAL_E2E_FORK_SHIM), kForkShim});
    }
    // Files the launcher names by absolute path (an emulator's sysroot, say),
    // and the sysroot of programs executed through binfmt_misc.
    std::vector<std::string> host_paths = launcher_words();
    if (!sysroot().empty()) host_paths.push_back(sysroot());
    for (const auto& word : host_paths) {
        std::error_code ec;
        if (word.size() > 1 && word[0] == '/' && fs::exists(word, ec) && !starts_with_dir(word, "/usr") &&
            !starts_with_dir(word, "/etc")) {
            // The directories above it open to every user (bwrap would copy
            // the host's modes, /root's 0700 among them): a program that a
            // row runs as another user must reach its loader too.
            std::vector<std::string> above;
            for (fs::path dir = fs::path(word).parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
                above.insert(above.begin(), dir.string());
            }
            for (const auto& dir : above) argv.insert(argv.end(), {"--perms", "0755", "--dir", dir});
            argv.insert(argv.end(), {"--ro-bind", word, word});
        }
    }
    return argv;
}

void Sandbox::start(const Command& command) {
    if (bwrap_pid_ > 0) throw std::logic_error("sandbox already started");
    std::vector<std::string> argv = bwrap_mounts(command);
    // A network namespace of its own too: the supervisor's abstract socket
    // name (its second lock beside the run file's) lives there, and the same
    // run file path in every sandbox must not make the sandboxes lock each
    // other out.
    argv.insert(argv.end(), {"--unshare-pid", "--unshare-net", "--die-with-parent", "--chdir", command.cwd});
    if (!command.prelude.empty()) {
        argv.insert(argv.end(), {"/bin/sh", "-c", command.prelude + "\nexec \"$@\"", "sh"});
    }
    for (auto& word : program_argv(command, true)) argv.push_back(word);

    exit_status_.reset();
    bwrap_pid_ = spawn(argv, root_ + "/output.txt", options_.lifetime_seconds);
}

// When the supervisor's children are MIPS programs run through binfmt_misc,
// qemu-user writes a line of its own to their stderr (the sandbox's output)
// for every one that dies of a signal; it is the emulator's, not the
// supervisor's, and is left out.
std::string Sandbox::output() const {
    const std::string text = slurp(root_ + "/output.txt");
    static const std::string emulator_line = "qemu: uncaught target signal ";
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, emulator_line.size(), emulator_line) != 0) kept.append(text, at, end - at);
        at = end;
    }
    return kept;
}

bool Sandbox::wait_output(const std::string& needle) const {
    return wait_until([&] { return output().find(needle) != std::string::npos; });
}

bool Sandbox::running() {
    if (bwrap_pid_ <= 0 || exit_status_) return false;
    int status = 0;
    if (::waitpid(bwrap_pid_, &status, WNOHANG) == bwrap_pid_) {
        exit_status_ = decode_status(status);
        return false;
    }
    return true;
}

std::optional<int> Sandbox::wait_exit(std::chrono::milliseconds timeout) {
    wait_until([&] { return !running(); }, timeout);
    return exit_status_;
}

void Sandbox::stop() {
    if (!running()) return;
    // bwrap's child is pid 1 of the sandbox; --die-with-parent takes it, and
    // with it every process inside, down with bwrap.
    const pid_t init = child_of(bwrap_pid_);
    ::kill(bwrap_pid_, SIGKILL);
    int status = 0;
    ::waitpid(bwrap_pid_, &status, 0);
    exit_status_ = decode_status(status);
    if (init > 0) wait_until([&] { return host_process_ended(init); }, std::chrono::seconds(20));
}

std::string Sandbox::pid_namespace() const {
    if (bwrap_pid_ <= 0) return {};
    const pid_t init = child_of(bwrap_pid_);
    if (init <= 0) return {};
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(init) + "/ns/pid", ec).string();
}

pid_t Sandbox::host_pid(int sandbox_pid) const {
    const std::string ns = pid_namespace();
    if (ns.empty()) return -1;
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "ns/pid", ec).string() != ns) continue;
        std::istringstream status(slurp(entry.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NSpid:", 0) != 0) continue;
            std::vector<std::string> ids;
            std::istringstream fields(line.substr(6));
            for (std::string id; fields >> id;) ids.push_back(id);
            if (!ids.empty() && std::atoi(ids.back().c_str()) == sandbox_pid) return std::atoi(name.c_str());
            break;
        }
    }
    return -1;
}

bool Sandbox::alive(int sandbox_pid) const {
    const pid_t pid = host_pid(sandbox_pid);
    return pid > 0 && !host_process_ended(pid);
}

pid_t Sandbox::main_host_pid() {
    pid_t pid = -1;
    wait_until([&] { return (pid = host_pid(main_pid())) > 0; });
    return pid;
}

int Sandbox::main_pid() {
    const std::string text = read_file(kMainPidFile).value_or("");
    return text.empty() ? -1 : std::atoi(text.c_str());
}

ExecResult Sandbox::exec(const Command& command, std::chrono::milliseconds timeout) {
    ExecResult result;
    // The sandbox's first process (pid 2, behind bwrap's pid 1) shows its
    // namespaces and root.
    const pid_t target = host_pid(2);
    if (target <= 0) throw std::logic_error("exec needs a running sandbox");
    // The network namespace too, where a second supervisor meets the first
    // one's abstract socket name.
    std::vector<std::string> argv = {"/usr/bin/nsenter", "-t", std::to_string(target), "-m", "-n", "-p", "-r", "-w", "--"};
    if (command.outside_pid_namespace) {
        // The same files in a mount namespace of its own, with the /proc of
        // this pid namespace (and this machine's network namespace).
        argv = bwrap_mounts(command);
        argv.insert(argv.end(), {"--die-with-parent", "--chdir", command.cwd});
    }
    for (auto& word : program_argv(command, false)) argv.push_back(word);
    const std::string out = root_ + "/exec-" + std::to_string(++exec_count_) + ".txt";
    const pid_t pid = spawn(argv, out);
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (ended) {
        result.status = decode_status(status);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    result.output = slurp(out);
    expect_no_sanitizer_report(result.output);
    return result;
}

void Sandbox::remove_tree() {
    if (options_.tmp_size > 0) ::umount2((root_ + "/tmp").c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (ec) std::fprintf(stderr, "cannot remove %s: %s\n", root_.c_str(), ec.message().c_str());
}

}  // namespace kestal_e2e
