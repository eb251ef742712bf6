// SPDX-License-Identifier: MIT
#include "files/fd.h"

#include <cerrno>

#include <fcntl.h>

namespace kestal {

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
