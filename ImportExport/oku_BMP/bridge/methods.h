// The LBitmapData method and meta-method tables. Installing them is the
// host's task; FillImageMetatable does it for hosts that want it done.
#pragma once

#include "bridge/lua_api.h"

extern const luaL_Reg LBitmapDataMethods[];
extern const luaL_Reg LBitmapDataMetaMethods[];

// Fills the table at `index` (a metatable) with the meta-methods and sets its
// "__index" to a new table of the methods. The stack is left as found.
void FillImageMetatable(lua_State* L, int index);
