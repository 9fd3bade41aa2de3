// The production library, loaded by path as an application loads it. Each
// Library is a fresh load: its state starts as at process start.
#ifndef J2534_TEST_LIBRARY_H
#define J2534_TEST_LIBRARY_H

#include <string>

#include "j2534.h"

struct Library {
    explicit Library(const char *path = J2534_LIBRARY_PATH);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    void *symbol(const char *name) const;

    void *handle = nullptr;
    PTOPEN Open = nullptr;
    PTCLOSE Close = nullptr;
};

#endif
