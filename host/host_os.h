// What okuhost needs from the operating system: loading the plug-in, finding
// it beside the host, the plug-in's cancel event, Ctrl-C and the terminal.
// One POSIX and one Windows file implement it.
#pragma once

#include <string>

struct lua_State;

typedef int (*RegisterFunction)(lua_State*);

// Loads the module at the UTF-8 `path` and finds its register_in_engine;
// null after printing the reason on standard error.
RegisterFunction LoadModule(const std::string& path);

// The module file beside the host's own executable.
std::string DefaultModulePath();

// The plug-in's cancel event for this process, "VELLOMAR_CANCELED_EVENT_<pid>"
// (on POSIX a named semaphore, its name with a leading slash). Callable from
// any thread. Made only when asked: while it exists every progress poll of
// the plug-in waits up to 40 ms.
// Creates the event, not signalled, unless it exists; true when it does.
bool CreateCancelEvent();
// One cancel request: creates the event if need be, then signals it once.
bool SignalCancelEvent();
// True while a request is signalled and no poll has taken it up yet.
bool CancelRequestPending();
// Removes the event (at exit, on every path).
void RemoveCancelEvent();
// The event's name as the platform knows it, for messages.
const char* CancelEventName();

// From now on Ctrl-C signals the cancel event (with a line on standard
// error); a second Ctrl-C while that request is still pending ends the host.
void WatchInterrupts();

bool StdoutIsTerminal();

#ifdef _WIN32
// A command-line argument (UTF-16 on Windows) as UTF-8.
std::string ArgumentUtf8(const wchar_t* argument);
#endif
