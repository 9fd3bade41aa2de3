// The spy's OS services on Windows. Paths are UTF-8 inside the spy and wide
// at the Win32 calls.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "spy.h"

namespace spy {

namespace {

// Provides the spy's system services through Win32, converting text between UTF-8 and UTF-16 at
// each boundary. Device lookups walk the subkeys of this registry key through one shared
// enumerator, which hands each opened entry to a callback and closes it afterwards. One lookup
// finds a device's library by name; the other finds the entry that points at this module and reads
// which device to forward to. Lookups that find nothing return empty strings, while failed loads
// and opens return null and fill the error text.
const wchar_t devices_key[] = L"SOFTWARE\\PassThruSupport.04.04";

std::wstring wide(const std::string &text) {
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // or written, and empty text yields 0 and an empty result.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string narrow(const std::wstring &text) {
    // Measured and then converted, as in wide, again without a terminator in the count.
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

HMODULE own_module() {
    HMODULE self = nullptr;
    // The flags make the call take an address inside the module instead of a name, and leave the
    // reference count alone, so no FreeLibrary is owed for the handle.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_module), &self);
    return self;
}

std::wstring string_value(HKEY key, const wchar_t *name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return L"";
    // The size is in bytes and registry strings may be stored without a terminator, so one zeroed
    // element is added: 10 bytes give 5 characters and a buffer of 6.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &size) != ERROR_SUCCESS)
        return L"";
    // Building the string from the pointer stops at the first null character, which drops the
    // stored terminator and the padding.
    return buffer.data();
}

// Calls found(entry name, key) for each device entry until it returns true.
template <typename Found>
void each_device(Found found) {
    HKEY devices = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, devices_key, 0, KEY_READ, &devices) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // The call overwrites length with the name's length, so it has to be reset to the full
        // buffer size for every entry.
        DWORD length = 256;
        if (RegEnumKeyExW(devices, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key = nullptr;
        // An entry that cannot be opened is passed over, and the search goes on with the next.
        if (RegOpenKeyExW(devices, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        // The key is valid only during the callback, since it is closed right after; found has to
        // copy what it needs.
        const bool done = found(std::wstring(name, length), key);
        RegCloseKey(key);
        if (done) break;
    }
    RegCloseKey(devices);
}

}  // namespace

uint64_t thread_id() { return GetCurrentThreadId(); }

unsigned long process_id() { return GetCurrentProcessId(); }

std::string own_path() {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(own_module(), path, MAX_PATH * 2);
    return n ? narrow(std::wstring(path, n)) : "";
}

std::string temp_dir() {
    wchar_t path[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, path);
    if (n && (path[n - 1] == L'\\' || path[n - 1] == L'/')) --n;  // the spy adds its own separator
    return n ? narrow(std::wstring(path, n)) : ".";
}

std::string getenv_text(const char *name) {
    const std::wstring key = wide(name);
    // Without a buffer the result counts the terminator, while the second call's result leaves it
    // out. A variable holding "abc" gives n = 4 and got = 3. If the value grew in between, got is
    // not below n and the result is empty.
    const DWORD n = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (!n) return "";
    std::vector<wchar_t> value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(key.c_str(), value.data(), n);
    return got && got < n ? narrow(std::wstring(value.data(), got)) : "";
}

void *load_library(const std::string &path, std::string *error) {
    HMODULE library = LoadLibraryW(wide(path).c_str());
    if (!library) {
        // Read at once, because later API calls may replace the thread's last error.
        const DWORD code = GetLastError();
        char text[256] = {};
        // One byte is held back from the zeroed buffer so the text stays terminated. If no message
        // is found it stays empty, and only the number is reported.
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                       sizeof text - 1, nullptr);
        std::string why = text;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
        *error = "error " + std::to_string(code) + (why.empty() ? "" : " (" + why + ")");
    }
    return reinterpret_cast<void *>(library);
}

void *find_function(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

struct LogFile {
    HANDLE handle;
};

LogFile *open_log(const std::string &path, std::string *error) {
    // Append access without general write access makes each write go to the end of the file. The
    // sharing flags let others read, write, rename or delete the log while it is open, and
    // OPEN_ALWAYS keeps existing content.
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = "error " + std::to_string(GetLastError());
        return nullptr;
    }
    return new LogFile{handle};
}

bool append_log(LogFile *file, const std::string &text, const std::vector<size_t> &, size_t *written, std::string *why,
                bool (*)()) {
    *written = 0;
    while (*written < text.size()) {
        DWORD n = 0;
        const size_t left = text.size() - *written;
        const DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        if (!WriteFile(file->handle, text.data() + *written, chunk, &n, nullptr) || n == 0) {
            *why = "error " + std::to_string(GetLastError());
            return false;
        }
        *written += n;
    }
    return true;
}

void take_back(LogFile *file, size_t size) {
    LARGE_INTEGER end = {};
    if (size == 0 || GetFileType(file->handle) != FILE_TYPE_DISK || !GetFileSizeEx(file->handle, &end) ||
        end.QuadPart < static_cast<LONGLONG>(size))
        return;
    LARGE_INTEGER at;
    at.QuadPart = end.QuadPart - static_cast<LONGLONG>(size);
    if (SetFilePointerEx(file->handle, at, nullptr, FILE_BEGIN)) SetEndOfFile(file->handle);
}

std::string registered_library(const std::string &device) {
    const std::wstring wanted = wide(device);
    std::wstring library;
    each_device([&](const std::wstring &name, HKEY key) {
        std::wstring shown = string_value(key, L"Name");
        // Either the subkey's name or its Name value may match, and the comparison is exact,
        // including case. The first match ends the search even if it has no FunctionLibrary, which
        // then gives an empty result.
        if (name != wanted && shown != wanted) return false;
        library = string_value(key, L"FunctionLibrary");
        return true;
    });
    return narrow(library);
}

// The entry an application picked the spy by names the spy as its
// FunctionLibrary and the device to forward to in SpyTarget.
std::string registered_spy_target() {
    const std::wstring self = wide(own_path());
    std::wstring target;
    each_device([&](const std::wstring &, HKEY key) {
        const std::wstring library = string_value(key, L"FunctionLibrary");
        // Case is ignored because Windows paths do not depend on it.
        if (library.empty() || lstrcmpiW(library.c_str(), self.c_str()) != 0) return false;
        target = string_value(key, L"SpyTarget");
        // An entry that names the spy but has no SpyTarget does not end the search, so a later
        // complete entry can still supply one.
        return !target.empty();
    });
    return narrow(target);
}

// Held until the process ends, so that FreeLibrary never unmaps the code the
// writer thread runs; DllMain then never has a thread to wait for.
void pin_module() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_module), &self);
}

}  // namespace spy
