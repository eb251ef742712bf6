// Renders the table of RELIABILITY.md from the JSON report of fault_tests
// (--gtest_output=json): one row per test that recorded the properties
// "fault" and "held", with its outcome.
//
//   reliability_table REPORT.json > table.md
//
// Exit status 0 when every row held, 1 when a test failed or the report
// cannot be read.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <cjson/cJSON.h>

namespace {

std::string read_all(const char* path) {
    std::string text;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return text;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

// A table cell: one line, with the character that ends a markdown table cell
// escaped.
std::string cell(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '|') out += "\\|";
        else if (*p == '\n' || *p == '\r') out += ' ';
        else out += *p;
    }
    return out;
}

const char* string_member(const cJSON* node, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(node, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: reliability_table REPORT.json\n");
        return 2;
    }
    const std::string text = read_all(argv[1]);
    cJSON* report = cJSON_Parse(text.c_str());
    if (!report) {
        std::fprintf(stderr, "reliability_table: %s is no JSON report\n", argv[1]);
        return 1;
    }
    int rows = 0;
    int held = 0;
    int failed = 0;
    std::printf("| Fault tried | What must hold afterwards | Outcome | Test |\n|---|---|---|---|\n");
    const cJSON* suites = cJSON_GetObjectItemCaseSensitive(report, "testsuites");
    const cJSON* suite = nullptr;
    cJSON_ArrayForEach(suite, suites) {
        const cJSON* test = nullptr;
        cJSON_ArrayForEach(test, cJSON_GetObjectItemCaseSensitive(suite, "testsuite")) {
            const char* fault = string_member(test, "fault");
            if (!fault) continue;
            const char* result = string_member(test, "result");
            const bool skipped = result && std::string(result) == "SKIPPED";
            const bool failure = cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(test, "failures")) > 0;
            const char* outcome = failure ? "**FAILED**" : skipped ? "skipped" : "held";
            ++rows;
            if (failure) {
                ++failed;
            } else if (!skipped) {
                ++held;
            }
            std::printf("| %s | %s | %s | `%s.%s` |\n", cell(fault).c_str(), cell(string_member(test, "held")).c_str(),
                        outcome, cell(string_member(test, "classname")).c_str(),
                        cell(string_member(test, "name")).c_str());
        }
    }
    std::printf("\n%d faults tried: %d held, %d did not hold, %d skipped.\n", rows, held, failed, rows - held - failed);
    cJSON_Delete(report);
    return failed == 0 && rows > 0 ? 0 : 1;
}
