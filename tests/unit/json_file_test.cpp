// SPDX-License-Identifier: MIT
// json_get_int and json_get_string: what one member of an object yields.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "files/fd.h"
#include "files/json_file.h"

namespace {

struct MemberCase {
    const char* name;
    int as_int;
    std::optional<std::string> as_string;  // nullopt: json_get_string gives null
};

// Looks up each name with both getters on one parsed object, so every kind of value is also tried
// with the getter that does not suit it.
TEST(JsonMembers, IntAndStringValuesOfEveryKindOfMember) {
    kestal::CjsonPtr object(cJSON_Parse(R"({"yes":true,"no":false,"pos":2.9,"neg":-2.9,"digit":"1",)"
                                        R"("word":"text","Mixed":7,"nul":null,"arr":[5],"obj":{"a":3},)"
                                        R"("dup":1,"DUP":2})"));
    ASSERT_TRUE(object);

    // Numbers are cut toward zero, so -2.9 gives -2, not -3. Booleans count as 1 and 0, but the
    // string "1" is not converted and gives 0. Names match without regard to case, so "Dup" finds
    // "dup" before "DUP".
    const MemberCase cases[] = {
        {"yes", 1, std::nullopt},     {"no", 0, std::nullopt},       {"pos", 2, std::nullopt},
        {"neg", -2, std::nullopt},    {"digit", 0, "1"},             {"word", 0, "text"},
        {"missing", 0, std::nullopt}, {"mIXED", 7, std::nullopt},    {"WORD", 0, "text"},
        {"nul", 0, std::nullopt},     {"arr", 0, std::nullopt},      {"obj", 0, std::nullopt},
        {"dup", 1, std::nullopt},     {"Dup", 1, std::nullopt},  // the first of two same names counts
    };
    for (const MemberCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kestal::json_get_int(object.get(), c.name), c.as_int);
        const char* text = kestal::json_get_string(object.get(), c.name);
        if (c.as_string) {
            // Must stop the test on null, since building a std::string from a null pointer is
            // undefined.
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text), *c.as_string);
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
}

}  // namespace
