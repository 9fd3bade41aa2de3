#include "discovery.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>
#endif

namespace remote {

#ifdef _WIN32
namespace {

std::string own_path() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&registration), &self);
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(self, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
}

std::string string_value(HKEY key, const char *name) {
    char text[1024] = {};
    DWORD size = sizeof text - 1, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return "";
    text[sizeof text - 1] = 0;
    return text;
}

}  // namespace

Registration registration() {
    Registration found;
    const std::string self = own_path();
    HKEY root;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04", 0, KEY_READ, &root) != ERROR_SUCCESS)
        return found;
    char sub[256];
    for (DWORD i = 0;; ++i) {
        DWORD size = sizeof sub;
        if (RegEnumKeyExA(root, i, sub, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key;
        if (RegOpenKeyExA(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        const std::string library = string_value(key, "FunctionLibrary");
        const std::string address = string_value(key, "RemoteAddress");
        if (!address.empty() && lstrcmpiA(library.c_str(), self.c_str()) == 0) {
            found.address = address;
            found.token_file = string_value(key, "RemoteTokenFile");
            DWORD value = 0, n = sizeof value, type = 0;
            found.listen = RegQueryValueExA(key, "RemoteListen", nullptr, &type, reinterpret_cast<BYTE *>(&value), &n) ==
                               ERROR_SUCCESS &&
                           type == REG_DWORD && value != 0;
        }
        RegCloseKey(key);
        if (!found.address.empty()) break;
    }
    RegCloseKey(root);
    return found;
}
#else
namespace {

std::string canonical(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

std::string own_path() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&registration), &info) && info.dli_fname) return canonical(info.dli_fname);
    return "";
}

}  // namespace

Registration registration() {
    Registration found;
    const char *home = getenv("HOME");
    if (!home || !*home) return found;
    const std::string self = own_path();
    std::error_code ec;
    std::vector<std::filesystem::path> files;  // in name order: the first entry naming this library counts
    for (const auto &entry : std::filesystem::directory_iterator(std::string(home) + "/.passthru", ec))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto &file : files) {
        std::ifstream in(file);
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (!j.is_object()) continue;
        const auto text = [&](const char *key) {
            const auto v = j.find(key);
            return v != j.end() && v->is_string() ? v->get<std::string>() : std::string();
        };
        const std::string address = text("REMOTE_ADDRESS");
        if (address.empty() || canonical(text("FUNCTION_LIB")) != self) continue;
        found.address = address;
        found.token_file = text("REMOTE_TOKEN_FILE");
        const auto listen = j.find("REMOTE_LISTEN");
        found.listen = listen != j.end() && listen->is_boolean() && listen->get<bool>();
        break;
    }
    return found;
}
#endif

}  // namespace remote
