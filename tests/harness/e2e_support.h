// SPDX-License-Identifier: MIT
// Helpers shared by the end-to-end tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "sandbox.h"

namespace kestal_e2e {

using Argv = std::vector<std::string>;

// A parsed JSON document (the state file, kestal-status -j) and its members;
// a member of the wrong type fails the test.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

inline const cJSON* member(const cJSON* node, const char* name) { return cJSON_GetObjectItemCaseSensitive(node, name); }
inline bool has(const cJSON* node, const char* name) { return member(node, name) != nullptr; }
inline double number(const cJSON* node, const char* name) {
    const cJSON* item = member(node, name);
    EXPECT_TRUE(cJSON_IsNumber(item)) << name;
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}
inline std::string text(const cJSON* node, const char* name) {
    const char* value = cJSON_GetStringValue(member(node, name));
    EXPECT_NE(value, nullptr) << name;
    return value ? value : "";
}
inline bool flag(const cJSON* node, const char* name) {
    const cJSON* item = member(node, name);
    EXPECT_TRUE(cJSON_IsBool(item)) << name;
    return cJSON_IsTrue(item);
}
inline const cJSON* program(const cJSON* root, int index) {
    return cJSON_GetArrayItem(member(root, "programs"), index);
}

// The argument vector of a program started from the data directory.
inline Argv plugin_argv(const std::string& name, const Argv& middle = {}) {
    Argv argv = {"/data//" + name};
    argv.insert(argv.end(), middle.begin(), middle.end());
    argv.insert(argv.end(), {"-T", "/tmp/.uci/", "-D", "/data/", "-O", "lumaris_odm"});
    return argv;
}

inline std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A configuration naming `names`, in this order.
inline std::string config_for(const std::vector<std::string>& names) {
    std::string entries;
    for (const auto& name : names) entries += (entries.empty() ? "" : ",") + std::string("{\"base\":") + json_string(name) + "}";
    return "{\"__watch\":{\"processes\":[" + entries + "]}}";
}

// The configuration for `names`, with further "__watch" members and the
// watched rows' intervals.
inline std::string config_with(const std::vector<std::string>& names, const std::string& members,
                               const std::map<std::string, int>& watched = {}) {
    std::string entries;
    for (const auto& name : names) {
        entries += (entries.empty() ? "" : ",") + std::string("{\"base\":") + json_string(name);
        if (watched.count(name)) entries += ",\"watchdog\":" + std::to_string(watched.at(name));
        entries += "}";
    }
    return "{\"__watch\":{\"processes\":[" + entries + "]" + members + "}}";
}

inline constexpr char kIndependent[] = R"(,"independent_restarts":true)";

// The supervisor in the program directory with config_with's configuration,
// and the fake program under each name beside it (and in the data directory
// too, for passes in plugin mode, with `in_data_too`).
inline void install_with(const Sandbox& sandbox, const std::vector<std::string>& names, const std::string& members,
                         const std::map<std::string, int>& watched = {}, bool in_data_too = false) {
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", config_with(names, members, watched));
    for (const auto& name : names) {
        sandbox.install_fake(std::string(kProgDir) + "/" + name);
        if (in_data_too) sandbox.install_fake("/data/" + name);
    }
}

// The supervisor in the program directory, a configuration there naming
// `names`, and the fake program under each name beside it.
inline void install_programs(const Sandbox& sandbox, const std::vector<std::string>& names) {
    sandbox.install_supervisor();
    sandbox.write_file(std::string(kProgDir) + "/config", config_for(names));
    for (const auto& name : names) sandbox.install_fake(std::string(kProgDir) + "/" + name);
}

// The unpack tool beside the supervisor: runs its arguments as a command.
inline void install_unpack_tool(const Sandbox& sandbox) { sandbox.install_unpack_tool(); }

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The exit lines of the run file, without their time stamps; a line whose
// time stamp is not in asctime's layout fails the test.
inline std::vector<std::string> exit_lines_of(const std::string& run_file_text) {
    static const std::regex stamped(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}: (.*)");
    std::vector<std::string> lines = lines_of(run_file_text);
    std::vector<std::string> result;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch match;
        if (std::regex_match(lines[i], match, stamped)) {
            result.push_back(match[3]);
        } else {
            ADD_FAILURE() << "exit line without a time stamp: " << lines[i];
        }
    }
    return result;
}

inline std::vector<std::string> exit_lines(const Sandbox& sandbox, const std::string& run_file = kRunFile) {
    return exit_lines_of(sandbox.read_file(run_file).value_or(""));
}

inline std::vector<Argv> argvs(const Sandbox& sandbox, const std::string& name) {
    std::vector<Argv> result;
    for (const auto& start : sandbox.starts(name)) result.push_back(start.argv);
    return result;
}

// True when `expected` occur as whole lines of `text`, in this order.
inline bool has_lines_in_order(const std::string& text, const std::vector<std::string>& expected) {
    std::vector<std::string> lines = lines_of(text);
    std::size_t at = 0;
    for (const auto& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        if (at == lines.size()) return false;
        ++at;
    }
    return true;
}

inline bool has_line(const std::string& text, const std::string& line) { return has_lines_in_order(text, {line}); }

// The run file never grows past 64 KiB: when the next exit line would pass
// that size, it keeps its directory line and the newest whole exit lines that
// fit in 32 KiB, then takes the new line. The number of exit lines it holds
// after `endings` exit lines of `line_size` bytes each, behind a directory
// line of `directory_size` bytes (its newline included).
inline std::size_t exit_lines_kept(std::size_t directory_size, std::size_t line_size, std::size_t endings) {
    constexpr std::size_t kCap = 64 * 1024;
    constexpr std::size_t kKept = 32 * 1024;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < endings; ++i) {
        if (directory_size + (lines + 1) * line_size > kCap) lines = kKept / line_size;
        ++lines;
    }
    return lines;
}

// Pseudo-random bytes from a fixed generator state, so that a failing case
// sees the same package on every run.
inline std::string random_bytes(std::size_t size, unsigned state) {
    std::mt19937 gen(state);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
    return bytes;
}

// A gzip tar of `names` (relative to the sandbox directory `dir`, which it
// then removes), as its bytes: an update package.
inline std::string tar_gz(const Sandbox& sandbox, const std::string& dir, const std::vector<std::string>& names) {
    const std::string tgz = sandbox.host(dir + ".tgz");
    std::string command = "tar -czf " + sh_quote(tgz) + " -C " + sh_quote(sandbox.host(dir));
    for (const auto& name : names) command += " " + sh_quote(name);
    if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
    std::string bytes = slurp(tgz);
    std::filesystem::remove_all(sandbox.host(dir));
    std::filesystem::remove(tgz);
    return bytes;
}

// The descriptors a process of this machine has open, and what each one
// leads to.
inline std::map<int, std::string> open_fds(pid_t host_pid) {
    std::map<int, std::string> fds;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(host_pid) + "/fd", ec)) {
        std::error_code link_ec;
        fds[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), link_ec).string();
    }
    return fds;
}

// The descriptor target ("socket:[INODE]") of the abstract socket that a
// process of this machine sees bound under the supervisor's run-file name
// ("@kestal-run:..."), the second lock beside the run file's; "" when none.
inline std::string run_name_lock_socket(pid_t host_pid) {
    std::istringstream table(slurp("/proc/" + std::to_string(host_pid) + "/net/unix"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.size() >= 8 && words[7].rfind("@kestal-run:", 0) == 0) return "socket:[" + words[6] + "]";
    }
    return "";
}

// The two lines of the reliability report (RELIABILITY.md) for this test.
inline void record_fault(const std::string& fault, const std::string& held) {
    ::testing::Test::RecordProperty("fault", fault);
    ::testing::Test::RecordProperty("held", held);
}

// Marks the test as one that shows fault `number` of the long-life faults
// (see RELIABILITY.md).
inline void record_long_life(int number) { ::testing::Test::RecordProperty("long_life", std::to_string(number)); }

// Files outside the supervisor's directories that a planted link may point
// at: they must come through every test unchanged.
inline constexpr char kVictims[] = "/tmp/victims";
inline constexpr char kVictim[] = "/tmp/victims/secret";
inline const std::string kVictimText = "not the supervisor's\n";

inline void plant_victims(const Sandbox& sandbox, const std::string& record_like) {
    sandbox.write_file(kVictim, kVictimText);
    sandbox.write_file(std::string(kVictims) + "/record.json", record_like);
    // Named like the run file, for a run directory that is a link to here.
    sandbox.write_file(std::string(kVictims) + "/kestal-supervisor.run", kVictimText);
}

// Every file below a host directory, by relative path: its bytes, a link's
// target, or "(other)".
inline std::map<std::string, std::string> snapshot(const std::string& host_dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(host_dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = std::filesystem::relative(it->path(), host_dir).string();
        if (it->is_symlink()) {
            files[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            files[rel] = slurp(it->path().string());
        } else {
            files[rel] = "(other)";
        }
    }
    return files;
}

}  // namespace kestal_e2e
