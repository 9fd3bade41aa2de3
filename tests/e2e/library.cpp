#include "e2e/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

Library::Library(const char *path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
        return;
    }
    Open = reinterpret_cast<PTOPEN>(symbol("PassThruOpen"));
    Close = reinterpret_cast<PTCLOSE>(symbol("PassThruClose"));
}

Library::~Library() {
    if (handle) dlclose(handle);
}

void *Library::symbol(const char *name) const { return handle ? dlsym(handle, name) : nullptr; }
