// Command exchange with the adapter: one command out, its reply back.
#ifndef J2534_COMMAND_H
#define J2534_COMMAND_H

#include <cstdint>

// The adapter's command set: every command the library sends, its text form
// and how its exchange is run. This table is the one place that knows them.
enum class Command { ati, ata, atz, ato, atc, att, atf, atk, atk_all, atg, ats, atr, aty };

// A reply time-out of 0: the command is sent without awaiting a reply.
constexpr uint32_t NO_REPLY = 0;

struct CommandSpec {
    const char *text_form;      // printf form of the command text
    uint32_t capacity;          // command buffer size (att and aty: text and data)
    uint32_t timeout_ms;        // NO_REPLY: sent without awaiting a reply
    const char *expected_text;  // reply that ends the exchange; null: the acknowledgement
};

constexpr uint32_t COMMAND_BUFFER_SIZE = 80;
constexpr uint32_t REPLY_TIMEOUT_MS = 2000;
// How long a command that awaits no reply may wait for the adapter to take
// it, unless its caller gives a limit: an adapter that stops taking OUT data
// must not hold the call, nor PassThruClose behind it, for ever.
constexpr uint32_t UNANSWERED_SEND_TIMEOUT_MS = 1000;
// att carries up to 4128 data bytes and aty up to 80 behind their text.
constexpr uint32_t ATT_BUFFER_SIZE = COMMAND_BUFFER_SIZE + 4128;
constexpr uint32_t ATY_BUFFER_SIZE = COMMAND_BUFFER_SIZE + 80;

const CommandSpec &command_spec(Command command);

// Writes the command text with its fields into buffer and sets *length to
// its size. False, and nothing in buffer to send, when the text and its
// terminating zero do not fit within capacity: a cut command is never sent.
bool build_command(uint8_t *buffer, uint32_t capacity, uint32_t *length, Command command,
                   unsigned long field1 = 0, unsigned long field2 = 0, unsigned long field3 = 0,
                   unsigned long field4 = 0);
// Appends count bytes behind the first *length bytes of buffer; false, with
// nothing appended, when they do not fit within capacity.
bool append_command_data(uint8_t *buffer, uint32_t capacity, uint32_t *length, const uint8_t *data,
                         unsigned long count);
// Refuses a command that build_command or append_command_data could not fit:
// sets last_error and returns ERR_INVALID_MSG.
int32_t refuse_oversized_command();

// Sends the first send_length bytes of buffer and, unless timeout_ms is
// NO_REPLY, collects the reply line that ends the exchange into buffer (cut
// to capacity - 1 bytes, zero-terminated). The send waits at most
// timeout_ms, or UNANSWERED_SEND_TIMEOUT_MS for NO_REPLY. Returns the
// internal status.
int32_t send_command(uint8_t *buffer, uint32_t send_length, uint32_t capacity,
                     uint32_t timeout_ms, const char *expected_text);

// Sends a command of the table whose text (and payload) stands in buffer,
// as send_command does under the row's rules. send_timeout_ms, when not 0,
// is how long the adapter may take to accept it (att: the caller's limit).
// The close's atz alone goes on once a close has begun.
int32_t exchange_command(Command command, uint8_t *buffer, uint32_t send_length, uint32_t send_timeout_ms = 0);

// Index of the first occurrence of text within the first length bytes of
// data, or -1.
int32_t find_text(const uint8_t *data, uint32_t length, const char *text);

#endif
