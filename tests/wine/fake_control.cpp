// fake_control.dll: lets the Windows layout test set the answers of the fake
// Linux library that the bridge has loaded (J2534_WINE_LIBRARY) and read
// what it recorded.
#include <windows.h>

#include <dlfcn.h>

#include <cstdlib>

namespace {

void *fake_function(const char *name) {
    const char *path = getenv("J2534_WINE_LIBRARY");
    void *library = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;  // the bridge's, not another
    if (!library) return nullptr;
    void *f = dlsym(library, name);
    dlclose(library);
    return f;
}

}  // namespace

extern "C" {

BOOL WINAPI FakeSet(const char *answers) {
    const auto set = reinterpret_cast<void (*)(const char *)>(fake_function("fake_set"));
    if (set) set(answers);
    return set != nullptr;
}

BOOL WINAPI FakeRecord(char *out, int size) {
    const auto record = reinterpret_cast<void (*)(char *, size_t)>(fake_function("fake_record"));
    if (record && size > 0) record(out, static_cast<size_t>(size));
    return record != nullptr;
}

// The width of the Linux library's unsigned long.
int WINAPI FakeUlongBits() { return static_cast<int>(8 * sizeof(unsigned long)); }

}  // extern "C"
