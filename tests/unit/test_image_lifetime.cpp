// Who frees an image's record and when: Delete at once, the collector for
// dropped values, never twice. Counted through the platform's live blocks.
#include <gtest/gtest.h>

#include <string>

#include "bmp_builder.h"
#include "reader_fixture.h"
#include "bridge/methods.h"
#include "bridge/script_functions.h"

namespace {

using namespace testing_bmp;

// A state as okuhost sets it up: the registry metatable filled by the
// bridge, FromBMP as a global, and `path` naming a small 8-bit file.
struct ScriptState {
    LuaFixture lua;
    int64_t baseline = 0;

    ScriptState() {
        BmpRecipe recipe;
        recipe.width = 3;
        recipe.height = 2;
        recipe.bits = 8;
        recipe.palette = GrayTable(256);
        recipe.data = BottomUp({{1, 2, 3}, {4, 5, 6}});
        // One file per case: CTest runs the cases in parallel processes.
        const std::string path = WriteFile(testing_bmp::TestFileName(), Build(recipe));
        lua_State* L = lua.L;
        luaL_newmetatable(L, "LBitmapData");
        FillImageMetatable(L, -1);
        lua_pop(L, 1);
        lua_pushcfunction(L, FromBMP);
        lua_setglobal(L, "FromBMP");
        lua_pushstring(L, path.c_str());
        lua_setglobal(L, "path");
        lua_gc(L, LUA_GCCOLLECT, 0);
        baseline = platformSeam.liveBlocks;
    }

    // Runs the chunk; gives the blocks it left alive (two per live image).
    int64_t Run(const char* chunk) {
        if (luaL_dostring(lua.L, chunk) != 0) {
            ADD_FAILURE() << chunk << ": " << lua_tostring(lua.L, -1);
            lua_pop(lua.L, 1);
        }
        return platformSeam.liveBlocks - baseline;
    }
};

TEST(ImageLifetime, DeleteFreesAtOnceAndOnlyOnce) {
    ScriptState s;
    EXPECT_EQ(s.Run("a = FromBMP(path)"), 2);  // record and pixels
    EXPECT_EQ(s.Run("a:Delete()"), 0);
    EXPECT_EQ(s.Run("a:Delete()"), 0);
    EXPECT_EQ(s.Run("a = nil collectgarbage('collect')"), 0);
}

TEST(ImageLifetime, DeleteReleasesTheLastArgument) {
    ScriptState s;
    EXPECT_EQ(s.Run("a = FromBMP(path) b = FromBMP(path)"), 4);
    EXPECT_EQ(s.Run("a:Delete(b)"), 2);
    EXPECT_EQ(s.Run("assert(a:Width() == 3 and b:Width() == nil)"), 2);
}

// Delete runs a full collection every time, also on a released image, so
// images that nothing refers to any more go with it.
TEST(ImageLifetime, DeleteCollectsDroppedImages) {
    ScriptState s;
    EXPECT_EQ(s.Run("a = FromBMP(path) FromBMP(path) FromBMP(path)"), 6);
    EXPECT_EQ(s.Run("a:Delete()"), 0);
    EXPECT_EQ(s.Run("FromBMP(path)"), 2);
    EXPECT_EQ(s.Run("a:Delete()"), 0);
}

TEST(ImageLifetime, TheCollectorFreesImagesThatScriptsDrop) {
    ScriptState s;
    EXPECT_EQ(s.Run("for i = 1, 300 do local im = FromBMP(path) assert(im:Height() == 2) end "
                    "collectgarbage('collect')"),
              0);
    // An image kept alive survives collections that free the others.
    EXPECT_EQ(s.Run("keep = FromBMP(path) for i = 1, 50 do FromBMP(path) end "
                    "collectgarbage('collect') assert(keep:GetColor(2, 1)[1] == 6)"),
              2);
}

// FromBMP(p):GetColor(0, 0): the only reference to the image is on the
// stack while its pixels are read; a collection in between must not free it.
TEST(ImageLifetime, AnImageOnlyOnTheStackIsNotCollected) {
    ScriptState s;
    EXPECT_EQ(s.Run("function CallBack() collectgarbage('collect') end "
                    "for i = 1, 20 do local c = FromBMP(path):GetColor(0, 1) "
                    "assert(c[1] == 4 and c[2] == 4 and c[3] == 4) end "
                    "collectgarbage('collect')"),
              0);
}

}  // namespace
