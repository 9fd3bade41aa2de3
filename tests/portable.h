// The few operating-system calls the tests make, on Linux and on Windows.
#ifndef J2534_TEST_PORTABLE_H
#define J2534_TEST_PORTABLE_H

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <direct.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

// The tick that deadlines are measured on advances in steps of 16 ms on
// Windows; a wait may end up to two steps before its nominal time.
#ifdef _WIN32
constexpr int TICK_SLACK_MS = 34;
#else
constexpr int TICK_SLACK_MS = 5;
#endif

inline void set_env(const char *name, const char *value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

inline void unset_env(const char *name) {
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes the variable
#else
    unsetenv(name);
#endif
}

inline std::string make_temp_dir(const char *prefix) {
#ifdef _WIN32
    static std::atomic<int> counter{0};
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    const std::string dir = std::string(base) + prefix + std::to_string(_getpid()) + "-" + std::to_string(counter++);
    _mkdir(dir.c_str());
    return dir;
#else
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    return mkdtemp(&pattern[0]);
#endif
}

inline void remove_dir(const std::string &dir) {
#ifdef _WIN32
    _rmdir(dir.c_str());
#else
    rmdir(dir.c_str());
#endif
}

// A text file as its lines read: the log is written in text mode, which ends
// its lines with CR LF on Windows.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
#ifdef _WIN32
    std::string lines;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) lines += s[i];
    return lines;
#else
    return s;
#endif
}

#endif
