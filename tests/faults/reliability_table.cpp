// SPDX-License-Identifier: MIT
// Renders the tables of RELIABILITY.md from JSON reports of the sandboxed
// suites (--gtest_output=json):
//
//   reliability_table REPORT.json...              the faults tried
//   reliability_table --long-life REPORT.json...  the long-life faults and their mends
//
// The first lists one row per test that recorded the properties "fault" and
// "held", with its outcome. The second lists the faults that a years-long run
// meets, each with what was seen before its mend, the mend, and the tests
// that recorded its number as "long_life", with their outcome.
//
// Exit status 0 when every test listed held, 1 when one failed or a report
// cannot be read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

namespace {

// One test kept from a report. Every string is a copy, and an empty one means the property was
// absent, which is how both printers choose their rows. The two flags are read independently, so
// outcome() decides which one wins.
struct TestResult {
    std::string fault;
    std::string held;
    std::string name;  // Suite.Test
    std::string long_life;
    bool failed = false;
    bool skipped = false;
};

// The texts are printed inside fixed sentences that supply the closing full stop, so an entry here
// ends without one. They bypass cell(), since they go into a list and not a table row.
struct LongLifeFault {
    const char* number;
    const char* title;
    const char* before;
    const char* mend;
};

// The numbers are strings because they are compared as text with the "long_life" property: a test
// that recorded "4" is listed under the entry "4", while "04" would match nothing. Output follows
// the order of this array.
const LongLifeFault kLongLife[] = {
    {"1", "Started with a standard descriptor closed",
     "the run file took the lowest free number: with descriptor 0 closed no exit line was written (0 counts as no "
     "run file), with 1 closed every message went into the run file, and programs started without the missing "
     "descriptor",
     "first thing at start-up, before anything opens a file, /dev/null is opened on each of 0, 1 and 2 that is "
     "closed; programs started later find all three open"},
    {"2", "A log reader that goes away ends supervision",
     "with standard output a pipe whose reader had gone, the next message raised SIGPIPE, which ended the "
     "supervisor and, through the parent-death signal, every program",
     "the supervisor ignores SIGPIPE, so such a message is lost and nothing else happens; every program, killall "
     "and the unpack command (its shell included) start with SIGPIPE at its default disposition; a child whose "
     "exec failed ignores it again for its report and still ends with 129"},
    {"3", "Replacing a file changes its owner",
     "init.bin, m01_sig.bin and .bootchk were replaced by files of the supervisor's user and group, locking an "
     "engine that runs as its own user out of a 0600 init.bin",
     "the new file gets the old file's owner and group as well as its mode; a supervisor that is not root may not "
     "give a file away, keeps it as its own and goes on, as before"},
    {"4", "Power cuts leave files in /data for ever",
     "each cut between creating the temporary file and the rename left one NAME.XXXXXX in /data; 6 cuts before "
     "the renames of exit-131 updates left 6 files that no later update removed",
     "one fixed temporary name per file, NAME.new, always created afresh (O_CREAT | O_EXCL | O_NOFOLLOW) after "
     "what stands at that name is removed by name (never followed or written through), under an exclusive lock "
     "on the directory from that removal to the rename; a cut leaves at most that one file and the next complete "
     "replacement removes it; a cut still leaves the old file or the new one"},
    {"5", "The run file grows without bound in RAM",
     "one exit line per ending, for ever: 620 012 bytes after the soak's 10 000 restarts, about half a megabyte a "
     "day for a program failing every 10 s",
     "the run file never passes 64 KiB: when the next exit line would take it past that, it is compacted in place "
     "(same path, inode, descriptor and lock; no rename) to its directory line and the newest whole exit lines "
     "that fit in 32 KiB, then the new line is appended; line formats and the 255-character cut unchanged"},
    {"6", "Restart loops without a pause",
     "a program exiting 160 at every start, or 130 to 132 without a package, made boot passes run back to back: "
     "about 800 passes a second here, each with a killall per row, at full CPU (0.53 s of the supervisor's own and "
     "4.4 s in its children over 5 s)",
     "a boot pass never starts less than one second after the previous pass started, measured on the monotonic "
     "clock; only the rest of that second is waited for (clock_nanosleep to an absolute deadline, so an "
     "interruption does not lengthen it), so a single request still restarts everything at once; no new message, "
     "restart delays unchanged"},
    {"7", "What a long back-off holds up",
     "nothing was wrong in the code, but nothing told a program's author that a restart delay (up to 7200 s after "
     "repeated segmentation faults) holds up every other ending",
     "documented: the README's section for authors of supervised programs and the manual page say that another "
     "program that ends during that sleep is restarted only after it"},
};

// A file that cannot be opened gives the same empty text as an empty file. The caller needs no
// separate check, because empty text does not parse as JSON and is reported there.
std::string read_all(const char* path) {
    std::string text;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return text;
    char buf[65536];
    // fread returns 0 at the end of the file, which ends the loop. The last block is usually short
    // and the buffer has no terminator, so exactly n bytes are appended.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

// A table cell: one line, with the character that ends a markdown table cell
// escaped.
std::string cell(const std::string& text) {
    // For example, "a|b" followed by a newline and "c" becomes "a\|b c". A raw newline would end
    // the table row early; a carriage return plus newline gives two spaces.
    std::string out;
    for (char c : text) {
        if (c == '|') out += "\\|";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    return out;
}

// A missing member, a null node and a value that is not a JSON string all come back as empty text,
// because cJSON's lookup and type check accept null. Numbers are not converted. The result is a
// copy, so it outlives the parsed tree.
std::string string_member(const cJSON* node, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(node, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// The tests of one report that recorded a fault or a long-life number.
bool read_report(const char* path, std::vector<TestResult>& results) {
    const std::string text = read_all(path);
    cJSON* report = cJSON_Parse(text.c_str());
    if (!report) {
        std::fprintf(stderr, "reliability_table: %s is no JSON report\n", path);
        return false;
    }
    const cJSON* suite = nullptr;
    // The loop macro runs zero times over a null array, so a report that parses but has no
    // "testsuites" adds no results and still counts as read.
    cJSON_ArrayForEach(suite, cJSON_GetObjectItemCaseSensitive(report, "testsuites")) {
        const cJSON* test = nullptr;
        cJSON_ArrayForEach(test, cJSON_GetObjectItemCaseSensitive(suite, "testsuite")) {
            TestResult r;
            r.fault = string_member(test, "fault");
            r.long_life = string_member(test, "long_life");
            // Either property is enough to keep a test. Each printer later filters on its own
            // property, so a test that recorded both can appear in both outputs.
            if (r.fault.empty() && r.long_life.empty()) continue;
            r.held = string_member(test, "held");
            r.name = string_member(test, "classname") + "." + string_member(test, "name");
            r.skipped = string_member(test, "result") == "SKIPPED";
            // A test without a "failures" member has size 0 here and so counts as not failed.
            r.failed = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(test, "failures")) > 0;
            results.push_back(r);
        }
    }
    // The tree can go now, since the results hold their own strings and no pointers into it.
    cJSON_Delete(report);
    return true;
}

// Failure is checked first, so a test that is marked both failed and skipped shows as failed.
const char* outcome(const TestResult& r) { return r.failed ? "**FAILED**" : r.skipped ? "skipped" : "held"; }

// Returns true only if at least one row was printed and none failed. Skipped tests do not make it
// false, but reports without any recorded fault do.
bool print_faults_tried(const std::vector<TestResult>& results) {
    int rows = 0;
    int held = 0;
    int failed = 0;
    std::printf("| Fault tried | What must hold afterwards | Outcome | Test |\n|---|---|---|---|\n");
    for (const auto& r : results) {
        if (r.fault.empty()) continue;
        ++rows;
        if (r.failed) {
            ++failed;
        } else if (!r.skipped) {
            ++held;
        }
        std::printf("| %s | %s | %s | `%s` |\n", cell(r.fault).c_str(), cell(r.held).c_str(), outcome(r),
                    cell(r.name).c_str());
    }
    // The skipped count is what remains, as each row raises at most one of the two counters: 12
    // rows with 9 held and 1 failed leave 2 skipped.
    std::printf("\n%d faults tried: %d held, %d did not hold, %d skipped.\n", rows, held, failed, rows - held - failed);
    return failed == 0 && rows > 0;
}

// Prints every entry of the array, even when no test names it; such an entry just lacks the "Shown
// by" line and does not affect the result. Only a failed test listed under an entry turns the
// result false.
bool print_long_life(const std::vector<TestResult>& results) {
    bool all_held = true;
    for (const auto& f : kLongLife) {
        std::printf("%s. **%s.**\n   - Seen before the mend: %s.\n   - Mend: %s.\n", f.number, f.title, f.before,
                    f.mend);
        std::string tests;
        for (const auto& r : results) {
            if (r.long_life != f.number) continue;
            all_held = all_held && !r.failed;
            // The separator is left out before the first test, giving for instance `A.b` (held),
            // `A.c` (skipped).
            tests += std::string(tests.empty() ? "" : ", ") + "`" + r.name + "` (" + outcome(r) + ")";
        }
        if (!tests.empty()) std::printf("   - Shown by: %s.\n", tests.c_str());
    }
    return all_held;
}

}  // namespace

int main(int argc, char** argv) {
    // The option is recognised only as the first argument; in a later position it would be opened
    // as a report.
    const bool long_life = argc > 1 && std::strcmp(argv[1], "--long-life") == 0;
    const int first = long_life ? 2 : 1;
    // With the option, reports start at index 2, so the option alone (argc 2) also ends in the
    // usage message. Status 2 keeps wrong usage apart from a failed test or an unreadable report.
    if (argc <= first) {
        std::fprintf(stderr, "usage: reliability_table [--long-life] REPORT.json...\n");
        return 2;
    }
    std::vector<TestResult> results;
    for (int i = first; i < argc; ++i) {
        // All reports are read before anything is printed, so an unreadable one leaves standard
        // output empty instead of holding a partial table.
        if (!read_report(argv[i], results)) return 1;
    }
    const bool held = long_life ? print_long_life(results) : print_faults_tried(results);
    return held ? 0 : 1;
}
