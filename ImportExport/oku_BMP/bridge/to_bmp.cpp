#include "bmp/writer.h"
#include "bridge/console_line.h"
#include "bridge/image_value.h"
#include "bridge/lua_api.h"
#include "bridge/progress.h"
#include "bridge/script_functions.h"
#include "bridge/text.h"

int ToBMP(lua_State* L) {
    // The path is the last argument; it is examined before the image.
    const int top = lua_gettop(L);
    size_t length = 0;
    const char* path = top >= 1 ? lua_tolstring(L, -1, &length) : nullptr;
    if (path == nullptr || length == 0) {
        lua_pushboolean(L, 0);
        ReportFailReason(L, "ToBMP", "no destination path");
        return 1;
    }
    // The image is the argument before the path; with none there, the
    // message is the one a missing first argument gets.
    if (top < 2) luaL_argerror(L, 1, "userdata expected, got no value");
    LBitmapData* image = CheckImage(L, top - 1);

    BitmapData* record = image->bitmap;
    if (record == nullptr || record->pixels == nullptr) {
        lua_pushboolean(L, 0);
        ReportFailReason(L, "ToBMP", "no image source");
        return 1;
    }
    // Path and image stay on the stack while the writer runs. The value lets
    // go of its record meanwhile, so that a CallBack releasing the image
    // cannot free the pixels being written.
    image->bitmap = nullptr;
    const int status = WriteBmpFileReporting(HostProgressSink(L), path, record);
    image->bitmap = record;
    if (status != static_cast<int>(WriteStatus::Done)) {
        lua_pushboolean(L, 0);
        if (status == static_cast<int>(WriteStatus::Cancelled))
            ReportFalse(L, "ToBMP");
        else
            ReportFail(L, "ToBMP");
        return 1;
    }
    ReportOk(L, "ToBMP");
    lua_pushboolean(L, 1);
    return 1;
}
