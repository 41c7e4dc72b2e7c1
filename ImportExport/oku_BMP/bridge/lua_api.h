// The Lua 5.1 C API as the bridge uses it. Only the bridge includes this;
// the codec and image code see lua_State as an opaque type.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
