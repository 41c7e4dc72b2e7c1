// Texts for the host: the bounded string operations, the one channel to the
// host's CallBack, and the status and error texts built on it.
#pragma once

#include <cstdint>

struct lua_State;

// Size of every text buffer; a text holds at most kTextBufferSize - 1 characters.
constexpr unsigned kTextBufferSize = 2000;

// Copies src into dst, at most size - 1 characters, zero-terminated unless
// size is 0. Returns strlen(src); a result of size or more means it was cut.
unsigned BoundedCopy(char* dst, const char* src, unsigned size);
// Appends src to the text in dst so that the whole stays below size - 1
// characters. Returns the length it tried to create (d + strlen(src), with d
// = size when dst holds no terminator within size bytes).
unsigned BoundedAppend(char* dst, const char* src, unsigned size);

// Calls the global CallBack with the text in L, protected; errors and results
// are dropped and the stack is left as found. A text too long for the chunk
// "CallBack('<text>')" in 2000 bytes (over 1987 characters) is not sent and
// gives one or two "String too long" lines on standard error.
void SendToHost(lua_State* L, const char* text);
// Keeps the protected caller of CallBack in L's registry, so that sending a
// text allocates nothing; SendToHost works without it, only slower.
void PrepareHostCalls(lua_State* L);

// Status texts: name + ":OK", ":FAIL", ":FALSE", or ":FAIL - " + reason.
void ReportOk(lua_State* L, const char* name);
void ReportFail(lua_State* L, const char* name);
void ReportFalse(lua_State* L, const char* name);
void ReportFailReason(lua_State* L, const char* name, const char* reason);
// "Error in function " + name + " - " + reason.
void ReportFunctionError(lua_State* L, const char* name, const char* reason);
