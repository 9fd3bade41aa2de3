// usb_forward.dll: puts the Windows test program's libusb stand-in (and so
// the adapter model the test drives) under the Linux library that the
// bridge loads. It exports libusb's calls as Linux functions, in the
// process's global scope ahead of the real libusb, and runs each of them in
// libusb_standin.dll on a wine thread: the library's own threads are plain
// Linux threads, which must not run Windows code.
#include <windows.h>

#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>

// libusb's Linux prototypes, not the stdcall ones it declares for Windows;
// its config descriptor has a field that Windows headers make a macro.
#pragma push_macro("_WIN32")
#undef _WIN32
#undef interface
#include <libusb.h>
#pragma pop_macro("_WIN32")

namespace {

// Wine threads that run the calls, one call each at a time. The library
// has at most a few calls in flight (a read of the receive thread, an
// exchange, a close); more wait their turn.
constexpr int kServers = 8;

struct Pool {
    std::mutex lock;
    std::condition_variable work, done;
    std::deque<std::function<void()> *> queue;
};

Pool &pool() {
    static Pool *p = new Pool;  // serving threads run until the process ends
    return *p;
}

DWORD WINAPI serve(void *) {
    Pool &p = pool();
    for (;;) {
        std::function<void()> *call;
        {
            std::unique_lock<std::mutex> hold(p.lock);
            p.work.wait(hold, [&] { return !p.queue.empty(); });
            call = p.queue.front();
            p.queue.pop_front();
        }
        (*call)();
        {
            std::lock_guard<std::mutex> hold(p.lock);
            *call = nullptr;  // tells its caller it has ended
        }
        p.done.notify_all();
    }
}

// Runs a call on a wine thread and waits for its end, which the stand-in's
// own time-outs bound.
void on_wine_thread(std::function<void()> call) {
    Pool &p = pool();
    std::unique_lock<std::mutex> hold(p.lock);
    p.queue.push_back(&call);
    p.work.notify_one();
    p.done.wait(hold, [&] { return !call; });
}

HMODULE standin() {
    static HMODULE module = GetModuleHandleA("libusb_standin.dll");
    return module;
}

// The stand-in's function by name: undecorated on x86-64, name@N on i386.
void *windows_function(const char *name, int argument_bytes) {
    FARPROC f = GetProcAddress(standin(), name);
    if (!f) {
        char decorated[64];
        snprintf(decorated, sizeof decorated, "%s@%d", name, argument_bytes);
        f = GetProcAddress(standin(), decorated);
    }
    if (!f) {
        fprintf(stderr, "usb_forward: libusb_standin.dll has no %s\n", name);
        abort();
    }
    return reinterpret_cast<void *>(f);
}

}  // namespace

// Each call as the stand-in declares it (WINAPI), and its Linux export.
#define USB_CALLS(X, V)                                                                                       \
    X(int, libusb_init, (libusb_context * *ctx), (ctx), 4)                                                    \
    V(libusb_exit, (libusb_context * ctx), (ctx), 4)                                                          \
    X(ssize_t, libusb_get_device_list, (libusb_context * ctx, libusb_device * **list), (ctx, list), 8)        \
    V(libusb_free_device_list, (libusb_device * *list, int unref), (list, unref), 8)                          \
    X(int, libusb_get_device_descriptor, (libusb_device * dev, struct libusb_device_descriptor * desc),       \
      (dev, desc), 8)                                                                                         \
    X(int, libusb_get_config_descriptor,                                                                      \
      (libusb_device * dev, uint8_t index, struct libusb_config_descriptor * *config), (dev, index, config),   \
      12)                                                                                                     \
    V(libusb_free_config_descriptor, (struct libusb_config_descriptor * config), (config), 4)                 \
    X(uint8_t, libusb_get_device_address, (libusb_device * dev), (dev), 4)                                    \
    X(int, libusb_open, (libusb_device * dev, libusb_device_handle * *handle), (dev, handle), 8)              \
    V(libusb_close, (libusb_device_handle * handle), (handle), 4)                                             \
    X(int, libusb_kernel_driver_active, (libusb_device_handle * handle, int n), (handle, n), 8)               \
    X(int, libusb_detach_kernel_driver, (libusb_device_handle * handle, int n), (handle, n), 8)               \
    X(int, libusb_claim_interface, (libusb_device_handle * handle, int n), (handle, n), 8)                    \
    X(int, libusb_release_interface, (libusb_device_handle * handle, int n), (handle, n), 8)                  \
    X(int, libusb_bulk_transfer,                                                                              \
      (libusb_device_handle * handle, unsigned char endpoint, unsigned char *data, int length, int *actual,   \
       unsigned int timeout),                                                                                 \
      (handle, endpoint, data, length, actual, timeout), 24)                                                  \
    X(const char *, libusb_error_name, (int code), (code), 4)                                                 \
    X(const struct libusb_version *, libusb_get_version, (void), (), 0)

#define USB_FORWARD(type, name, params, args, bytes)                                    \
    extern "C" type name params {                                                       \
        typedef type(WINAPI * windows_fn) params;                                       \
        static const auto f = reinterpret_cast<windows_fn>(windows_function(#name, bytes)); \
        type result{};                                                                  \
        on_wine_thread([&] { result = f args; });                                       \
        return result;                                                                  \
    }
#define USB_FORWARD_VOID(name, params, args, bytes)                                     \
    extern "C" void name params {                                                       \
        typedef void(WINAPI * windows_fn) params;                                       \
        static const auto f = reinterpret_cast<windows_fn>(windows_function(#name, bytes)); \
        on_wine_thread([&] { f args; });                                                \
    }

USB_CALLS(USB_FORWARD, USB_FORWARD_VOID)

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    if (!standin()) {
        fprintf(stderr, "usb_forward: the program has no libusb_standin.dll\n");
        return FALSE;
    }
    // Into the global scope, so that the library loaded next binds to these
    // calls rather than to its own libusb.
    Dl_info self{};
    if (!dladdr(reinterpret_cast<void *>(&libusb_init), &self) ||
        !dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) {
        fprintf(stderr, "usb_forward: cannot make its calls global: %s\n", dlerror());
        return FALSE;
    }
    for (int i = 0; i < kServers; ++i) {
        HANDLE thread = CreateThread(nullptr, 0, serve, nullptr, 0, nullptr);
        if (!thread) return FALSE;
        CloseHandle(thread);
    }
    return TRUE;
}
