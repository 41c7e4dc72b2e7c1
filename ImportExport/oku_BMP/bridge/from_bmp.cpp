#include "bmp/reader.h"
#include "bridge/console_line.h"
#include "bridge/image_value.h"
#include "bridge/lua_api.h"
#include "bridge/progress.h"
#include "bridge/script_functions.h"
#include "bridge/text.h"
#include "platform/platform.h"

namespace {

// The text of the last argument, or the empty text when there is none or it
// is neither a string nor a number. The value stays on the stack.
const char* PathArgument(lua_State* L) {
    if (lua_gettop(L) < 1) return "";
    const char* path = lua_tolstring(L, -1, nullptr);
    return path != nullptr ? path : "";
}

}  // namespace

int FromBMP(lua_State* L) {
    BitmapData* record = static_cast<BitmapData*>(ZeroAlloc(sizeof(BitmapData)));
    if (record != nullptr) record->Init();
    const char* path = PathArgument(L);
    if (record == nullptr) {
        ReportFail(L, "FromBMP");
        return 0;
    }
    const int status = ReadBmpFileReporting(HostProgressSink(L), path, record);
    if (status == static_cast<int>(ReadStatus::Done)) {
        PushImage(L, record);
        ReportOk(L, "FromBMP");
        return 1;
    }
    BitmapData::Destroy(record);
    if (status == static_cast<int>(ReadStatus::Cancelled))
        ReportFalse(L, "FromBMP");
    else
        ReportFail(L, "FromBMP");
    return 0;
}
