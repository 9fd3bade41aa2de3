#ifndef J2534_FUZZ_FAKE_NET_H
#define J2534_FUZZ_FAKE_NET_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fake_net {
extern std::vector<std::vector<uint8_t>> answers;  // what recv_frame hands out, in turn
extern size_t next;
}  // namespace fake_net

#endif
