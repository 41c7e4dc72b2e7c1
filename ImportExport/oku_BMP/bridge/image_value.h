// LBitmapData: the script value that wraps one BitmapData record.
#pragma once

#include "image/bitmap_data.h"

struct lua_State;

// The registry key of the host's metatable, and the key names beside it.
constexpr const char* kImageTypeName = "LBitmapData";
constexpr const char* kIndexKey = "__index";
constexpr const char* kMetatableKey = "__metatable";

// A full userdata of exactly this block: the record, null once released.
struct LBitmapData {
    BitmapData* bitmap;
};

// Wraps `record` in a new value on top of the stack with the registry's
// "LBitmapData" metatable; the value owns the record from then on. Pushes
// nothing and returns null when given no record. The collector is then told
// of the record's memory (a step in proportion to it, small images a MiB at
// a time), which may run the finalizers of images that scripts dropped.
LBitmapData* PushImage(lua_State* L, BitmapData* record);

// After a full collection nothing is owed: the images not yet charged to
// the collector are forgotten.
void ForgiveCollectorCharge(lua_State* L);

// The absolute stack index of the argument at `index` (negative: counted
// from the top). An index before the first argument raises the standard
// "<expected> expected, got no value" error: Lua would read a slot of the
// caller's frame there. Working on absolute indices also keeps the checks of
// the Lua API naming the value checked when they push values of their own.
int ArgumentIndex(lua_State* L, int index, const char* expected);

// The LBitmapData at `index`; raises the Lua type error for anything else,
// a missing argument included. The block's bitmap may be null (a released
// image).
LBitmapData* CheckImage(lua_State* L, int index);
