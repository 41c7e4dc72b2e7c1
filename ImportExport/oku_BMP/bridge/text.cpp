#include "bridge/text.h"

#include <cstdio>
#include <cstring>

#include "bridge/lua_api.h"

unsigned BoundedCopy(char* dst, const char* src, unsigned size) {
    const unsigned length = static_cast<unsigned>(std::strlen(src));
    if (size == 0) return length;
    const unsigned copied = length < size - 1 ? length : size - 1;
    std::memcpy(dst, src, copied);
    dst[copied] = '\0';
    return length;
}

unsigned BoundedAppend(char* dst, const char* src, unsigned size) {
    const unsigned sourceLength = static_cast<unsigned>(std::strlen(src));
    const void* terminator = std::memchr(dst, '\0', size);
    if (terminator == nullptr) return size + sourceLength;
    const unsigned used = static_cast<unsigned>(static_cast<const char*>(terminator) - dst);
    const unsigned room = size - 1 - used;
    const unsigned copied = sourceLength < room ? sourceLength : room;
    std::memcpy(dst + used, src, copied);
    dst[used + copied] = '\0';
    return used + sourceLength;
}

namespace {

// False, with a "String too long" line, when the chunk had to be cut.
bool AppendToChunk(char* chunk, const char* text) {
    if (BoundedAppend(chunk, text, kTextBufferSize) < kTextBufferSize) return true;
    std::fputs("String too long\n", stderr);
    std::fflush(stderr);
    return false;
}

// CallBack(text), run by lua_cpcall: the lookup, which may meet a raising
// __index on the globals, and the call are both protected.
int CallHost(lua_State* L) {
    const char* text = static_cast<const char*>(lua_touserdata(L, 1));
    lua_getfield(L, LUA_GLOBALSINDEX, "CallBack");
    lua_pushstring(L, text);
    lua_call(L, 1, 0);
    return 0;
}

void SendStatus(lua_State* L, const char* name, const char* suffix, const char* reason) {
    char text[kTextBufferSize];
    BoundedCopy(text, name, kTextBufferSize);
    BoundedAppend(text, suffix, kTextBufferSize);
    if (reason != nullptr) {
        BoundedAppend(text, " - ", kTextBufferSize);
        BoundedAppend(text, reason, kTextBufferSize);
    }
    SendToHost(L, text);
}

}  // namespace

void SendToHost(lua_State* L, const char* text) {
    const int top = lua_gettop(L);
    // The length rule is that of the chunk "CallBack('<text>')" in 2000
    // bytes; a text that fits is passed to CallBack directly, so that no
    // chunk is compiled per text and quotes or backslashes arrive unchanged.
    char chunk[kTextBufferSize] = "CallBack('";
    const bool textFits = AppendToChunk(chunk, text);
    const bool closeFits = AppendToChunk(chunk, "')");
    if (textFits && closeFits) lua_cpcall(L, CallHost, const_cast<char*>(text));
    lua_settop(L, top);
}

void ReportOk(lua_State* L, const char* name) { SendStatus(L, name, ":OK", nullptr); }
void ReportFail(lua_State* L, const char* name) { SendStatus(L, name, ":FAIL", nullptr); }
void ReportFalse(lua_State* L, const char* name) { SendStatus(L, name, ":FALSE", nullptr); }
void ReportFailReason(lua_State* L, const char* name, const char* reason) {
    SendStatus(L, name, ":FAIL", reason);
}

void ReportFunctionError(lua_State* L, const char* name, const char* reason) {
    char text[kTextBufferSize] = "Error in function ";
    BoundedAppend(text, name, kTextBufferSize);
    BoundedAppend(text, " - ", kTextBufferSize);
    BoundedAppend(text, reason, kTextBufferSize);
    SendToHost(L, text);
}
