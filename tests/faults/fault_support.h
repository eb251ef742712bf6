// SPDX-License-Identifier: MIT
// Helpers shared by the fault tests. Every fault test runs the real supervisor
// in the end-to-end sandbox (tests/harness/sandbox.h) and records, for the
// reliability report, the fault it tried and what held afterwards.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace kestal_faults {

using namespace kestal_e2e;
namespace fs = std::filesystem;

inline constexpr char kPackage[] = "/tmp/.uci/ttupgrade.tgz";
inline constexpr char kPackageAsUsed[] = "/tmp/.uci//ttupgrade.tgz";  // the supervisor's own spelling
inline constexpr char kPackageSource[] = "/tmp/fake/package";         // a plan drops the package from here
inline constexpr char kRecord[] = "/data/.bootchk";
inline constexpr char kInitBin[] = "/data/init.bin";
inline constexpr char kCurrentRecord[] = R"({"version":"4.9.08.2","sigdata":1})";

// The supervisor runs as a program of this machine, without an emulator in
// front of it: this machine's preload shims and helpers can reach it.
inline bool runs_natively() {
    const char* launcher = std::getenv("KESTAL_SUPERVISOR_LAUNCHER");
    return !launcher || !*launcher;
}

// A plan step that copies the update package into place.
inline std::string drop_package() { return std::string("drop ") + kPackageSource + " " + kPackage + " "; }

// Compares texts that may be megabytes long; a mismatch shows sizes and the
// first difference, not the texts.
inline ::testing::AssertionResult same_text(const std::optional<std::string>& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    if (!actual) return ::testing::AssertionFailure() << "file absent, expected " << expected.size() << " bytes";
    std::size_t at = 0;
    while (at < actual->size() && at < expected.size() && (*actual)[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << actual->size() << " bytes instead of " << expected.size()
                                         << ", first difference at " << at << ": \""
                                         << actual->substr(at, 40) << "\" instead of \"" << expected.substr(at, 40)
                                         << "\"";
}

}  // namespace kestal_faults
