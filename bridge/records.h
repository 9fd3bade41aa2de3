// The records that cross the fourteen functions, declared once for any width
// of `unsigned long`: the Windows ABI (32 bits, whatever the bitness) and the
// Linux one (64 bits on x86-64, 32 bits on i386). Pointers are this process's
// own in both: a Windows program under wine shares the address space.
#ifndef J2534_BRIDGE_RECORDS_H
#define J2534_BRIDGE_RECORDS_H

#include <cstddef>
#include <cstdint>

namespace bridge {

constexpr size_t kDataSize = 4128;  // PASSTHRU_MSG's Data

template <typename Ulong>
struct Abi {
    using ulong = Ulong;
    struct Msg {
        Ulong ProtocolID;
        Ulong RxStatus;
        Ulong TxFlags;
        Ulong Timestamp;
        Ulong DataSize;
        Ulong ExtraDataIndex;
        unsigned char Data[kDataSize];
    };
    struct Config {
        Ulong Parameter;
        Ulong Value;
    };
    struct ConfigList {
        Ulong NumOfParams;
        Config *ConfigPtr;
    };
    struct ByteArray {
        Ulong NumOfBytes;
        unsigned char *BytePtr;
    };
};

using Win = Abi<uint32_t>;
using Host = Abi<unsigned long>;

// Every size and offset, checked against the numbers each ABI documents.
template <typename A, size_t U, size_t P>
constexpr bool laid_out() {
    using M = typename A::Msg;
    using C = typename A::Config;
    using L = typename A::ConfigList;
    using B = typename A::ByteArray;
    constexpr size_t after_ulong = U > P ? U : P;  // where a pointer after one ulong starts
    return sizeof(typename A::ulong) == U && offsetof(M, ProtocolID) == 0 && offsetof(M, RxStatus) == U &&
           offsetof(M, TxFlags) == 2 * U && offsetof(M, Timestamp) == 3 * U && offsetof(M, DataSize) == 4 * U &&
           offsetof(M, ExtraDataIndex) == 5 * U && offsetof(M, Data) == 6 * U && sizeof(M) == 6 * U + kDataSize &&
           offsetof(C, Parameter) == 0 && offsetof(C, Value) == U && sizeof(C) == 2 * U &&
           offsetof(L, NumOfParams) == 0 && offsetof(L, ConfigPtr) == after_ulong && sizeof(L) == after_ulong + P &&
           offsetof(B, NumOfBytes) == 0 && offsetof(B, BytePtr) == after_ulong && sizeof(B) == after_ulong + P;
}

static_assert(laid_out<Win, 4, sizeof(void *)>(), "the Windows records");
static_assert(laid_out<Host, sizeof(long), sizeof(void *)>(), "the Linux records");
static_assert(sizeof(Win::Msg) == 4152 && sizeof(Win::Config) == 8, "PASSTHRU_MSG and SCONFIG on Windows");
#if defined(__x86_64__)
static_assert(sizeof(Host::Msg) == 4176 && sizeof(Host::Config) == 16 && sizeof(Host::ConfigList) == 16 &&
                  sizeof(Win::ConfigList) == 16 && sizeof(Win::ByteArray) == 16,
              "the x86-64 records");
#elif defined(__i386__)
static_assert(sizeof(Host::Msg) == 4152 && sizeof(Host::Config) == 8 && sizeof(Host::ConfigList) == 8 &&
                  sizeof(Win::ConfigList) == 8 && sizeof(Win::ByteArray) == 8,
              "the i386 records");
#else
#error "the bridge is built for x86-64 and i386"
#endif

}  // namespace bridge

#endif
