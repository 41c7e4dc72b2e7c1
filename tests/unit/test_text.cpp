#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "bmp_builder.h"
#include "bridge/text.h"

namespace {

struct CopyCase {
    const char* src;
    unsigned size;
    const char* expected;  // null: nothing written
    unsigned result;
};

// Case names for the test list, instead of the raw bytes of each struct
// (which hold pointers and padding that is never written).
void PrintTo(const CopyCase& c, std::ostream* os) { *os << '"' << c.src << "\" into " << c.size; }

class BoundedCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(BoundedCopyTest, CopiesAtMostSizeMinusOne) {
    const CopyCase& c = GetParam();
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(BoundedCopy(buffer, c.src, c.size), c.result);
    if (c.expected != nullptr)
        EXPECT_STREQ(buffer, c.expected);
    else
        EXPECT_EQ(buffer[0], 'x');
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedCopyTest,
                         ::testing::Values(CopyCase{"abc", 3, "ab", 3}, CopyCase{"abc", 0, nullptr, 3},
                                           CopyCase{"abc", 4, "abc", 3}, CopyCase{"abc", 1, "", 3},
                                           CopyCase{"", 5, "", 0}));

struct AppendCase {
    const char* start;
    const char* src;
    unsigned size;
    const char* expected;
    unsigned result;
};

void PrintTo(const AppendCase& c, std::ostream* os) {
    *os << '"' << c.start << "\" + \"" << c.src << "\" into " << c.size;
}

class BoundedAppendTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(BoundedAppendTest, KeepsTheWholeTextBelowSize) {
    const AppendCase& c = GetParam();
    char buffer[8] = {};
    std::strcpy(buffer, c.start);
    EXPECT_EQ(BoundedAppend(buffer, c.src, c.size), c.result);
    EXPECT_STREQ(buffer, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedAppendTest,
                         ::testing::Values(AppendCase{"ab", "cd", 4, "abc", 4},
                                           AppendCase{"ab", "cd", 5, "abcd", 4},
                                           AppendCase{"abc", "d", 4, "abc", 4},
                                           AppendCase{"", "abc", 8, "abc", 3}));

TEST(BoundedAppend, UnterminatedBufferIsLeftAlone) {
    char buffer[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(BoundedAppend(buffer, "cd", 4), 6u);
    EXPECT_EQ(std::string(buffer, 4), "wxyz");
}

// The chunk "CallBack('...')" holds at most 1999 characters.
struct LengthCase {
    size_t length;
    bool delivered;
    int tooLongLines;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.length << " characters"; }

class SendToHostLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(SendToHostLengthTest, LongTextsAreNotSent) {
    const LengthCase& c = GetParam();
    testing_bmp::LuaFixture lua;
    const std::string text(c.length, 'a');
    const int top = lua_gettop(lua.L);
    ::testing::internal::CaptureStderr();
    SendToHost(lua.L, text.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lua_gettop(lua.L), top);
    int lines = 0;
    for (size_t at = err.find("String too long\n"); at != std::string::npos;
         at = err.find("String too long\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, c.tooLongLines);
    const auto texts = lua.Texts();
    if (c.delivered) {
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], text);
    } else {
        EXPECT_TRUE(texts.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SendToHostLengthTest,
                         ::testing::Values(LengthCase{1987, true, 0}, LengthCase{1988, false, 1},
                                           LengthCase{1989, false, 1}, LengthCase{1990, false, 2},
                                           LengthCase{2000, false, 2}));

TEST(SendToHost, CallBackMissingOrRaisingLeavesTheStack) {
    testing_bmp::LuaFixture lua;
    lua_pushinteger(lua.L, 7);
    luaL_dostring(lua.L, "CallBack = nil");
    SendToHost(lua.L, "x");
    luaL_dostring(lua.L, "function CallBack() error('boom') end");
    SendToHost(lua.L, "x");
    EXPECT_EQ(lua_gettop(lua.L), 1);
    EXPECT_EQ(lua_tointeger(lua.L, 1), 7);
}

// Characters a Lua string literal would have to escape reach CallBack as they
// are, and a global lookup that raises stays inside the call.
TEST(SendToHost, TextsArriveExactly) {
    testing_bmp::LuaFixture lua;
    const char* const texts[] = {"it's", "back\\slash", "two\nlines", "')..('", "FromBMP:%40"};
    for (const char* text : texts) SendToHost(lua.L, text);
    EXPECT_EQ(lua.Texts(), std::vector<std::string>(std::begin(texts), std::end(texts)));
}

TEST(SendToHost, RaisingGlobalsLeaveTheStack) {
    testing_bmp::LuaFixture lua;
    luaL_dostring(lua.L, "CallBack = nil setmetatable(_G, {__index = function() error('strict') end})");
    lua_pushinteger(lua.L, 7);
    SendToHost(lua.L, "x");
    EXPECT_EQ(lua_gettop(lua.L), 1);
    EXPECT_EQ(lua_tointeger(lua.L, 1), 7);
}

TEST(StatusReports, FormTheirTexts) {
    testing_bmp::LuaFixture lua;
    ReportOk(lua.L, "FromBMP");
    ReportFail(lua.L, "FromBMP");
    ReportFalse(lua.L, "FromBMP");
    ReportFailReason(lua.L, "ToBMP", "no destination path");
    ReportFunctionError(lua.L, "GetColor", "No image");
    EXPECT_EQ(lua.Texts(), (std::vector<std::string>{"FromBMP:OK", "FromBMP:FAIL", "FromBMP:FALSE",
                                                     "ToBMP:FAIL - no destination path",
                                                     "Error in function GetColor - No image"}));
}

}  // namespace
