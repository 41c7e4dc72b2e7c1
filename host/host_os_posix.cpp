// okuhost on POSIX: dlopen and /proc/self/exe.
#include "host_os.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

RegisterFunction LoadModule(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "okuhost: cannot load module '%s': %s\n", path.c_str(), dlerror());
        return nullptr;
    }
    RegisterFunction registerInEngine =
        reinterpret_cast<RegisterFunction>(dlsym(library, "register_in_engine"));
    if (registerInEngine == nullptr)
        std::fprintf(stderr, "okuhost: '%s' has no register_in_engine\n", path.c_str());
    return registerInEngine;
}

std::string DefaultModulePath() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "./oku_BMP.so";
    self[length] = '\0';
    std::string path(self);
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "oku_BMP.so";
}
