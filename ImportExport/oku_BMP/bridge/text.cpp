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

void SayTooLong() {
    std::fputs("String too long\n", stderr);
    std::fflush(stderr);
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

// Registry key of the stored CallHost function.
const char kCallHostKey = 0;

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
    // The length rule is that of the chunk "CallBack('<text>')" assembled in
    // 2000 bytes: no room for the text gives a line, no room left for the
    // closing "')" another. A text that fits is passed to CallBack directly,
    // so that no chunk is compiled per text and quotes or backslashes arrive
    // unchanged.
    constexpr size_t kHead = sizeof "CallBack('" - 1;
    constexpr size_t kTail = sizeof "')" - 1;
    const size_t length = std::strlen(text);
    const bool textFits = kHead + length < kTextBufferSize;
    if (!textFits) SayTooLong();
    const bool closeFits = textFits && kHead + length + kTail < kTextBufferSize;
    if (!closeFits) SayTooLong();
    if (textFits && closeFits) {
        // The protected call reuses the caller made at registration; without
        // it lua_cpcall makes a new one, a block for the collector per text.
        lua_pushlightuserdata(L, const_cast<char*>(&kCallHostKey));
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (lua_type(L, -1) == LUA_TFUNCTION) {
            lua_pushlightuserdata(L, const_cast<char*>(text));
            lua_pcall(L, 1, 0, 0);
        } else {
            lua_cpcall(L, CallHost, const_cast<char*>(text));
        }
    }
    lua_settop(L, top);
}

void PrepareHostCalls(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&kCallHostKey));
    lua_pushcclosure(L, CallHost, 0);
    lua_rawset(L, LUA_REGISTRYINDEX);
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
