// The LBitmapData method and meta-method tables. Installing them is the
// host's task; FillImageMetatable does it for hosts that want it done, and
// CompleteImageMetatable for a module loaded by require.
#pragma once

#include "bridge/lua_api.h"

extern const luaL_Reg LBitmapDataMethods[];
extern const luaL_Reg LBitmapDataMetaMethods[];

// Fills the table at `index` (a metatable) with the meta-methods and sets its
// "__index" to a new table of the methods. The stack is left as found.
void FillImageMetatable(lua_State* L, int index);

// Makes sure the registry's "LBitmapData" metatable carries the methods,
// "__gc" and "__tostring", without overriding a host: a missing entry (nil)
// becomes a new table; in a table only missing keys are set, and a table
// "__index" gets only the methods it lacks. An "__index" that is no table
// is the host's choice and left alone. An entry that is neither nil nor a
// table raises a Lua error. The stack is left as found.
void CompleteImageMetatable(lua_State* L);
