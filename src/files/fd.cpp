// SPDX-License-Identifier: MIT
#include "files/fd.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace kestal {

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
