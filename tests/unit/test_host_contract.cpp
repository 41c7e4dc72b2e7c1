// ToBMP on a record that a script cannot make: one without a pixel block.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bmp_builder.h"
#include "reader_fixture.h"
#include "bridge/image_value.h"
#include "bridge/script_functions.h"

namespace {

using namespace testing_bmp;

TEST(ToBMP, ARecordWithoutPixelsIsNoImageSource) {
    LuaFixture lua;
    lua_State* L = lua.L;
    // A bare metatable: no __gc, so the record stays the test's to free.
    luaL_newmetatable(L, "LBitmapData");
    lua_pop(L, 1);
    BitmapData* record = NewRecord();
    record->width = 4;
    record->height = 2;
    record->stride = 12;
    record->format = FormatRGB;
    const std::string path = ScratchDir() + "/" + TestFileName();
    std::remove(path.c_str());

    lua_pushcfunction(L, ToBMP);
    PushImage(L, record);
    lua_pushstring(L, path.c_str());
    ASSERT_EQ(lua_pcall(L, 2, LUA_MULTRET, 0), 0) << lua_tostring(L, -1);
    ASSERT_EQ(lua_gettop(L), 1);
    EXPECT_TRUE(lua_isboolean(L, 1) && !lua_toboolean(L, 1));
    EXPECT_EQ(lua.Texts(), std::vector<std::string>{"ToBMP:FAIL - no image source"});
    EXPECT_TRUE(ReadFile(path).empty()) << "no file";
    EXPECT_EQ(record->width, 4u);
    BitmapData::Destroy(record);
}

}  // namespace
