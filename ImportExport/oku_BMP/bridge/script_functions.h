// The script functions that register_in_engine installs as globals. They
// take their arguments from the top of the stack: the last one is the path.
#pragma once

struct lua_State;

// FromBMP(path): one new LBitmapData on success, nothing otherwise; ends with
// one "FromBMP" status text.
int FromBMP(lua_State* L);
// ToBMP(image, path): writes the image to the path; one boolean, true when
// the file was written; ends with one "ToBMP" status text. Raises the type
// error when the argument before the path is not an image.
int ToBMP(lua_State* L);
