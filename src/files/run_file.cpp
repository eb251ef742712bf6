#include "files/run_file.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/fd.h"

namespace kestal {

namespace {

// O_NONBLOCK keeps a FIFO or device planted at the path from stalling the
// open; anything but a regular file of one name is refused before it is
// touched (a hard link would let the truncation reach a file elsewhere).
UniqueFd open_regular_file(const char* path) {
    UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.valid()) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return UniqueFd();
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int open_locked_file(const char* path, const char* data, int len) {
    if (!path) {
        std::puts("NULL file name");
        return -1;
    }
    UniqueFd fd = open_regular_file(path);
    if (!fd.valid()) {
        std::printf("failed to open %s\n", path);
        return -1;
    }
    int fd_flags = ::fcntl(fd.get(), F_GETFD);
    ::fcntl(fd.get(), F_SETFD, fd_flags | FD_CLOEXEC);

    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        std::printf("already in use for %s\n", path);
        return -1;
    }
    (void)!::ftruncate(fd.get(), 0);
    if (len > 0) (void)!::write(fd.get(), data, static_cast<std::size_t>(len));
    return fd.release();
}

int claim_run_file(const char* program_name, SupervisorState* state) {
    char cwd[kPathBufSize] = {};
    if (!::getcwd(cwd, sizeof cwd)) {
        std::puts("failed to get current dir");
        return -1;
    }
    state->run_fd = open_locked_file(state->run_file_path, cwd, static_cast<int>(std::strlen(cwd)));
    if (state->run_fd < 0) {
        std::printf("process(%s) already run\n", program_name);
        return -1;
    }
    (void)!::write(state->run_fd, "\n", 1);
    return 0;
}

void append_exit_log(int code, int exited_normally, const char* name, int fd) {
    if (fd <= 0) return;

    std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    const char* stamp = local ? std::asctime(local) : nullptr;
    char time_text[64] = {};
    std::snprintf(time_text, sizeof time_text, "%s", stamp ? stamp : "?\n");
    std::size_t time_len = std::strlen(time_text);
    if (time_len > 0) time_text[time_len - 1] = '\0';  // asctime's newline

    char line[256];
    int n = exited_normally == 1
                ? std::snprintf(line, sizeof line, "%s: %s exited normally with code(%d)\n", time_text, name, code)
                : std::snprintf(line, sizeof line, "%s: %s killed by signal(%d)\n", time_text, name, code);
    if (n <= 0) return;
    std::size_t len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
    (void)!::write(fd, line, len);
}

}  // namespace kestal
