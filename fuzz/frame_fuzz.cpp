// decode_frame on one complete frame of any content, held in a buffer of
// exactly its own length so that a read past its end is caught, against
// the model's decoding.
#include <cstring>
#include <memory>
#include <vector>

#include "core/core.h"
#include "harness.h"
#include "link/frames.h"
#include "model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    DriverState &s = g_state;
    s.protocol_id.store(in.u32());
    s.swap_timestamps = in.u8() & 1;
    const uint8_t digit = in.u8();
    const uint8_t length = in.u8();
    std::vector<uint8_t> frame = {'a', 'r', digit, length};
    const std::vector<uint8_t> body = in.bytes(length);
    frame.insert(frame.end(), body.begin(), body.end());
    frame.resize(4u + length);  // a short input leaves zeros behind its end
    frame.shrink_to_fit();

    ModelRecord want;
    const bool kept = model_decode(frame.data(), s.swap_timestamps != 0, &want);
    QueuedMsg fields;
    const uint8_t *bytes = nullptr;
    const bool decoded = decode_frame(frame.data(), &fields, &bytes);
    if (kept != decoded) fuzz_fail(kept ? "frame: dropped" : "frame: not dropped");
    if (!decoded) return 0;
    // The data lie within the frame, and the queue copies them from there.
    if (fields.DataSize > 0 && (bytes < frame.data() || bytes + fields.DataSize > frame.data() + frame.size()))
        fuzz_fail("frame: data outside the frame");
    std::unique_ptr<PASSTHRU_MSG> msg(new PASSTHRU_MSG());
    msg->ProtocolID = fields.ProtocolID;
    msg->RxStatus = fields.RxStatus;
    msg->TxFlags = fields.TxFlags;
    msg->Timestamp = fields.Timestamp;
    msg->DataSize = fields.DataSize;
    msg->ExtraDataIndex = fields.ExtraDataIndex;
    if (fields.DataSize > 0 && fields.DataSize <= PASSTHRU_MSG_DATA_SIZE)
        memcpy(msg->Data, bytes, fields.DataSize);
    check_record(msg.get(), want, current_protocol_id());
    return 0;
}
