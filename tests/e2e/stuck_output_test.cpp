// SPDX-License-Identifier: MIT
// A reader of the supervisor's standard output that stops reading (a stuck
// logd, a hung login, a full FIFO): supervision goes on as if it read, the
// lines it did not take are counted, and once it reads again one line says
// how many went first, every later message byte for byte as it was formed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_e2e {
namespace {

constexpr char kFifo[] = "/tmp/fake/stdout.fifo";
constexpr char kGo[] = "/tmp/fake/go";

// The reading end of a FIFO, held by the test: full before the supervisor
// starts, and read only when the test says so.
class StuckReader {
public:
    explicit StuckReader(const std::string& host_path) {
        if (::mkfifo(host_path.c_str(), 0666) != 0) return;
        // O_RDWR: opened without waiting for a writer, and never an end of file.
        fd_ = ::open(host_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        (void)::fcntl(fd_, F_SETPIPE_SZ, 4096);  // the smallest pipe: quick to fill
        const std::string chunk(4096, '#');
        for (;;) {
            const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
            if (n > 0) {
                filler_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        full_ = errno == EAGAIN && ::write(fd_, "#", 1) < 0 && errno == EAGAIN;
    }
    ~StuckReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    StuckReader(const StuckReader&) = delete;
    StuckReader& operator=(const StuckReader&) = delete;

    bool full() const { return full_; }

    // Everything that came behind the filler so far; reads all there is now.
    const std::string& read_on() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            std::size_t skip = 0;
            while (skip_left() > 0 && skip < static_cast<std::size_t>(n)) {
                ++skip;
                ++skipped_;
            }
            text_.append(buf + skip, static_cast<std::size_t>(n) - skip);
        }
        return text_;
    }

private:
    std::size_t skip_left() const { return filler_ - skipped_; }

    int fd_ = -1;
    bool full_ = false;
    std::size_t filler_ = 0;
    std::size_t skipped_ = 0;
    std::string text_;
};

std::string config_for_rows(bool independent) {
    if (!independent) return config_for({"quick", "later"});
    return R"({"__watch":{"processes":[{"base":"quick"},{"base":"later"},{"base":"engine","watchdog":3}],)"
           R"("independent_restarts":true}})";
}

struct Mode {
    const char* label;
    bool independent;
};
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.label; }

class StuckReaderOfStdout : public ::testing::TestWithParam<Mode> {};

// quick exits at once twice, later 3 s into its run; in the independent mode
// engine pings every second against a 3 s watchdog. The reader holds a full
// FIFO and never reads: the exit lines and the restarts come as without it.
// Then it reads: the first line is the count of the three restart messages
// lost, and the next message follows it byte for byte.
TEST_P(StuckReaderOfStdout, NeverHoldsUpSupervisionAndHearsWhatWasLostOnceItReads) {
    record_fault(std::string("standard output is a full FIFO whose reader never reads (") + GetParam().label + ")",
                 "exit lines, restarts and watchdog pings go on as without it; the programs' descriptor 1 stays "
                 "blocking; once it reads, one line tells how many messages were lost, then every message as it "
                 "was formed");
    const Mode mode = GetParam();
    Sandbox sandbox;
    std::vector<std::string> names = {"quick", "later"};
    if (mode.independent) names.push_back("engine");
    install_programs(sandbox, names);
    sandbox.write_file(std::string(kProgDir) + "/config", config_for_rows(mode.independent));
    sandbox.set_plan("quick", {"exit 1", "exit 1", std::string("waitfor ") + kGo + " exit 5", "block"});
    sandbox.set_plan("later", {"sleepms 3000 exit 2", "block"});
    sandbox.set_plan("engine", {"ping 1000"});
    StuckReader reader(sandbox.host(kFifo));
    ASSERT_TRUE(reader.full()) << "cannot fill the FIFO";

    Sandbox::Command command;
    command.prelude = std::string("exec >") + kFifo;
    sandbox.start(command);

    // Two restarts of quick, 10 s apart, and later's one; the serial policy
    // sleeps its 10 s before each, so about 30 s in all.
    ASSERT_TRUE(wait_until([&] { return sandbox.starts("quick").size() == 3 && sandbox.starts("later").size() == 2; },
                           std::chrono::seconds(75)))
        << "quick started " << sandbox.starts("quick").size() << " times, later " << sandbox.starts("later").size()
        << "; run file:\n" << sandbox.read_file(kRunFile).value_or("");
    EXPECT_EQ(argvs(sandbox, "quick").back(), (Argv{"quick", "-r", "1"}));
    EXPECT_EQ(argvs(sandbox, "later").back(), (Argv{"later", "-r", "2"}));
    std::vector<std::string> lines = exit_lines(sandbox);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"later exited normally with code(2)", "quick exited normally with code(1)",
                                               "quick exited normally with code(1)"}));
    if (mode.independent) {
        EXPECT_EQ(sandbox.starts("engine").size(), 1u) << "the pinging engine was aborted";
    }
    // The programs get descriptor 1 as it was handed over: blocking.
    for (const auto& start : sandbox.starts("quick")) {
        const std::string io = sandbox.read_file(std::string(kFakeDir) + "/quick.io." + std::to_string(start.pid)).value_or("");
        EXPECT_TRUE(has_line(io, "stdout_nonblock=0")) << io;
    }

    reader.read_on();
    sandbox.write_file(kGo, "");
    const std::string expected = "3 messages dropped: standard output was not read\n"
                                 "Will restart normal prog after 10 secs\n";
    EXPECT_TRUE(wait_until([&] { return reader.read_on().size() >= expected.size(); }, std::chrono::seconds(20)));
    EXPECT_EQ(reader.read_on(), expected);
    EXPECT_TRUE(sandbox.running());
}

INSTANTIATE_TEST_SUITE_P(Modes, StuckReaderOfStdout,
                         ::testing::Values(Mode{"serial", false}, Mode{"independent", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestal_e2e
