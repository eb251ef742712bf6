// SPDX-License-Identifier: MIT
#include "files/fd.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Some C libraries (uClibc among them) ship headers without close_range; the
// number is fixed per architecture, and a kernel without it answers ENOSYS.
#if !defined(SYS_close_range)
#if defined(__mips__) && defined(_MIPS_SIM) && _MIPS_SIM == _ABIO32
#define SYS_close_range 4436
#elif defined(__mips__) && defined(_MIPS_SIM) && _MIPS_SIM == _ABIN32
#define SYS_close_range 6436
#elif defined(__mips__)
#define SYS_close_range 5436
#else
#define SYS_close_range 436
#endif
#endif

namespace kestal {

void open_standard_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lower ones are open by now, so the open takes this number.
        (void)!::open("/dev/null", O_RDWR);
    }
}

void close_inherited_fds(int first) {
    if (first < 1) first = 3;
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || first >= limit) return;
    // One system call instead of up to a million close calls when the limit is high.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(limit - 1), 0u) == 0) return;
    for (long fd = first; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

namespace {

// The limit given, set once at start-up; read by children that share this memory.
struct OpenFileLimits {
    bool raised;
    struct rlimit given;
};
OpenFileLimits g_open_files{};

}  // namespace

void raise_open_file_limit(unsigned room) {
    struct rlimit given {};
    if (::getrlimit(RLIMIT_NOFILE, &given) != 0 || given.rlim_cur == RLIM_INFINITY) return;
    struct rlimit raised = given;
    const rlim_t wanted = given.rlim_cur + room;
    raised.rlim_cur = given.rlim_max != RLIM_INFINITY && wanted > given.rlim_max ? given.rlim_max : wanted;
    if (raised.rlim_cur <= given.rlim_cur || ::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
    g_open_files = OpenFileLimits{true, given};
}

void use_given_open_file_limit() {
    if (g_open_files.raised) ::setrlimit(RLIMIT_NOFILE, &g_open_files.given);
}

void set_disposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigaction(signal, &action, nullptr);
}

UniqueFd open_regular_file(const char* path, int flags, bool* not_regular) {
    *not_regular = false;
    UniqueFd fd(::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.valid()) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *not_regular = true;
        return UniqueFd();
    }
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now >= 0) ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
    return fd;
}

int give_file(int fd, gid_t group, mode_t mode) {
    return ::fchown(fd, effective_uid(), group) == 0 && ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int sync_file_system(const char* dir) {
#ifdef KESTAL_HAVE_SYNCFS
    UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid() && ::syncfs(fd.get()) == 0) return 0;
#else
    (void)dir;
#endif
    ::sync();
    return -1;
}

}  // namespace kestal
