-- Builds and installs the Linux module oku_BMP.so into a LuaRocks tree:
--   luarocks make --tree TREE oku_bmp-dev-1.rockspec
--   eval "$(luarocks path --tree TREE)"; lua5.1 -e 'require "oku_BMP"'
rockspec_format = "3.0"
package = "oku_bmp"
version = "dev-1"
source = {
   url = "git+file://.",
}
description = {
   summary = "BMP reading and writing for Lua 5.1 image scripts",
   detailed = [[
FromBMP(path) reads a BMP file into an LBitmapData image, ToBMP(image, path)
writes one; require "oku_BMP" installs both as globals, gives the image type
its methods and returns a table holding the two functions.]],
}
dependencies = {
   "lua ~> 5.1",
}
build = {
   type = "cmake",
   variables = {
      CMAKE_BUILD_TYPE = "Release",
      OKU_MODULE_ONLY = "ON",
      OKU_LUA_MODULE_DIR = "$(LIBDIR)",
      LUA51_INCLUDE_DIR = "$(LUA_INCDIR)",
   },
}
