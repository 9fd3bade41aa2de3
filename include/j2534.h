/*
 * j2534.h - the exported pass-through interface (SAE J2534-1 04.04).
 *
 * Every number that crosses this interface is an `unsigned long`, exactly as
 * the standard's header declares it: 32 bits on Windows (32- and 64-bit), and
 * 64 bits on Linux x86-64, which is the layout that Linux J2534 clients read.
 */
#ifndef J2534_H
#define J2534_H

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of the exported functions: stdcall on Windows. */
#if defined(_WIN32)
#define J2534_API __stdcall
#else
#define J2534_API
#endif

/* ---- Records ------------------------------------------------------------ */

#define PASSTHRU_MSG_DATA_SIZE 4128

/* Six unsigned long fields, then the data, so the size follows the platform: 6 * 4 + 4128 = 4152
   bytes with 32-bit longs, 6 * 8 + 4128 = 4176 with 64-bit ones. Applications pass arrays of
   these, so a field added, moved or resized would shift all that follows. */
typedef struct {
    unsigned long ProtocolID;
    /* A bit set: a transmitted frame's echo with a 29-bit ID reads 0x01 | 0x100 = 0x101. */
    unsigned long RxStatus;
    unsigned long TxFlags;
    unsigned long Timestamp;
    /* Counts the bytes of Data in use. On the way in it is the caller's number and can exceed the
       array, so it has to be checked against PASSTHRU_MSG_DATA_SIZE before it serves as a length. */
    unsigned long DataSize;
    /* The fuzz model expects this to equal DataSize for ordinary data and to be 0 for
       start-of-message and transmit indications. */
    unsigned long ExtraDataIndex;
    /* For CAN and ISO 15765 the first four bytes are the ID, big-endian: 00 00 07 E8 is ID 0x7E8,
       and the payload starts at index 4. */
    unsigned char Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

/* GET_CONFIG reads Parameter and fills in Value; SET_CONFIG reads both. */
typedef struct {
    unsigned long Parameter;
    unsigned long Value;
} SCONFIG;

/* ConfigPtr points to NumOfParams entries that belong to the caller. GET_CONFIG writes its results
   into those entries, although the list is passed as the input argument. */
typedef struct {
    unsigned long NumOfParams;
    SCONFIG *ConfigPtr;
} SCONFIG_LIST;

/* A counted byte array in the caller's memory; zero bytes may occur in it, so the count and not a
   terminator ends it. */
typedef struct {
    unsigned long NumOfBytes;
    unsigned char *BytePtr;
} SBYTE_ARRAY;

/* ---- Protocol IDs ------------------------------------------------------- */

#define J1850VPW 1
#define J1850PWM 2
/* The IDs from here to ISO15765 must stay consecutive: the fuzz targets pick one as ISO9141 + n %
   4 and test the range by its two ends. */
#define ISO9141 3
#define ISO14230 4
#define CAN 5
#define ISO15765 6
#define SCI_A_ENGINE 7
#define SCI_A_TRANS 8
#define SCI_B_ENGINE 9
#define SCI_B_TRANS 10

/* ---- Status codes ------------------------------------------------------- */

#define STATUS_NOERROR 0x00
/* Everything but STATUS_NOERROR is a failure, so callers compare with zero, not with a sign: these
   codes are positive. */
#define ERR_NOT_SUPPORTED 0x01
#define ERR_INVALID_CHANNEL_ID 0x02
#define ERR_INVALID_PROTOCOL_ID 0x03
#define ERR_NULL_PARAMETER 0x04
#define ERR_INVALID_IOCTL_VALUE 0x05
#define ERR_INVALID_FLAGS 0x06
#define ERR_FAILED 0x07
#define ERR_DEVICE_NOT_CONNECTED 0x08
#define ERR_TIMEOUT 0x09
#define ERR_INVALID_MSG 0x0A
#define ERR_INVALID_TIME_INTERVAL 0x0B
#define ERR_EXCEEDED_LIMIT 0x0C
#define ERR_INVALID_MSG_ID 0x0D
#define ERR_DEVICE_IN_USE 0x0E
#define ERR_INVALID_IOCTL_ID 0x0F
#define ERR_BUFFER_EMPTY 0x10
#define ERR_BUFFER_FULL 0x11
#define ERR_BUFFER_OVERFLOW 0x12
#define ERR_PIN_INVALID 0x13
#define ERR_CHANNEL_IN_USE 0x14
#define ERR_MSG_PROTOCOL_ID 0x15
#define ERR_INVALID_FILTER_ID 0x16
#define ERR_NO_FLOW_CONTROL 0x17
#define ERR_NOT_UNIQUE 0x18
#define ERR_INVALID_BAUDRATE 0x19
#define ERR_INVALID_DEVICE_ID 0x1A

/* ---- IOCTL IDs ---------------------------------------------------------- */

#define GET_CONFIG 0x01
/* Takes an SCONFIG_LIST as input, as GET_CONFIG does, and has no output. */
#define SET_CONFIG 0x02
/* The output is one unsigned long, so the caller must provide 8 bytes where that type has 64 bits. */
#define READ_VBATT 0x03
/* Input and output are both SBYTE_ARRAY. */
#define FIVE_BAUD_INIT 0x04
/* Input and output are both PASSTHRU_MSG, unlike FIVE_BAUD_INIT. */
#define FAST_INIT 0x05
/* The number 0x06 has no name here; the list is not consecutive, so it cannot become a plain
   enumeration without explicit values. */
#define CLEAR_TX_BUFFER 0x07
#define CLEAR_RX_BUFFER 0x08
#define CLEAR_PERIODIC_MSGS 0x09
#define CLEAR_MSG_FILTERS 0x0A
#define CLEAR_FUNCT_MSG_LOOKUP_TABLE 0x0B
#define ADD_TO_FUNCT_MSG_LOOKUP_TABLE 0x0C
#define DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE 0x0D
#define READ_PROG_VOLTAGE 0x0E

/* ---- Configuration parameters (GET_CONFIG / SET_CONFIG) ----------------- */

#define DATA_RATE 0x01
#define LOOPBACK 0x03
#define NODE_ADDRESS 0x04
#define NETWORK_LINE 0x05
#define P1_MIN 0x06
#define P1_MAX 0x07
#define P2_MIN 0x08
#define P2_MAX 0x09
#define P3_MIN 0x0A
#define P3_MAX 0x0B
#define P4_MIN 0x0C
#define P4_MAX 0x0D
#define W1 0x0E
#define W2 0x0F
#define W3 0x10
#define W4 0x11
#define W5 0x12
#define TIDLE 0x13
#define TINIL 0x14
#define TWUP 0x15
#define PARITY 0x16
#define BIT_SAMPLE_POINT 0x17
#define SYNC_JUMP_WIDTH 0x18
/* Stands apart from W1 to W5 (0x0E to 0x12): W1 - 1 is P4_MAX, not this one. */
#define W0 0x19
#define T1_MAX 0x1A
#define T2_MAX 0x1B
#define T4_MAX 0x1C
#define T5_MAX 0x1D
#define ISO15765_BS 0x1E
#define ISO15765_STMIN 0x1F
#define DATA_BITS 0x20
#define FIVE_BAUD_MOD 0x21
#define BS_TX 0x22
#define STMIN_TX 0x23
/* Out of sequence as well: T2_MAX + 1 is T4_MAX. */
#define T3_MAX 0x24
#define ISO15765_WFT_MAX 0x25

/* ---- Filter types ------------------------------------------------------- */

#define PASS_FILTER 0x01
#define BLOCK_FILTER 0x02
#define FLOW_CONTROL_FILTER 0x03

/* ---- RxStatus bits ------------------------------------------------------ */

#define TX_MSG_TYPE 0x00000001
/* The RxStatus values are single bits that may be set together, so they are tested with a mask. */
#define START_OF_MESSAGE 0x00000002
#define RX_BREAK 0x00000004
#define TX_INDICATION 0x00000008
#define ISO15765_PADDING_ERROR 0x00000010
#define ISO15765_ADDR_TYPE 0x00000080

/* ---- Connect flags and TxFlags ------------------------------------------ */

#define CAN_29BIT_ID 0x00000100
#define ISO9141_NO_CHECKSUM 0x00000200
#define CAN_ID_BOTH 0x00000800
#define ISO9141_K_LINE_ONLY 0x00001000
#define ISO15765_FRAME_PAD 0x00000040
/* The same bit as ISO9141_NO_CHECKSUM. Which one is meant depends on whether the value is a
   connect flag or a TxFlags value, so the two must not be mixed in one field. */
#define WAIT_P3_MIN_ONLY 0x00000200
#define SW_CAN_HV_TX 0x00000400
#define SCI_MODE 0x00400000
#define SCI_TX_VOLTAGE 0x00800000

/* ---- Programming voltage ------------------------------------------------ */

#define SHORT_TO_GROUND 0xFFFFFFFE
/* A 32-bit pattern even where unsigned long has 64 bits: there it is 4294967295, which is not
   equal to (unsigned long)-1. */
#define VOLTAGE_OFF 0xFFFFFFFF

/* ---- The fourteen functions --------------------------------------------- */

long J2534_API PassThruOpen(void *pName, unsigned long *pDeviceID);
long J2534_API PassThruClose(unsigned long DeviceID);
long J2534_API PassThruConnect(unsigned long DeviceID, unsigned long ProtocolID,
                               unsigned long Flags, unsigned long BaudRate,
                               unsigned long *pChannelID);
long J2534_API PassThruDisconnect(unsigned long ChannelID);
/* pNumMsgs goes both ways: the room in pMsg on entry, the number of records stored on return. */
long J2534_API PassThruReadMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                                unsigned long *pNumMsgs, unsigned long Timeout);
long J2534_API PassThruWriteMsgs(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                                 unsigned long *pNumMsgs, unsigned long Timeout);
long J2534_API PassThruStartPeriodicMsg(unsigned long ChannelID, PASSTHRU_MSG *pMsg,
                                        unsigned long *pMsgID,
                                        unsigned long TimeInterval);
long J2534_API PassThruStopPeriodicMsg(unsigned long ChannelID, unsigned long MsgID);
/* pFlowControlMsg may be null for filters that need no flow control. */
long J2534_API PassThruStartMsgFilter(unsigned long ChannelID, unsigned long FilterType,
                                      PASSTHRU_MSG *pMaskMsg, PASSTHRU_MSG *pPatternMsg,
                                      PASSTHRU_MSG *pFlowControlMsg,
                                      unsigned long *pMsgID);
long J2534_API PassThruStopMsgFilter(unsigned long ChannelID, unsigned long MsgID);
long J2534_API PassThruSetProgrammingVoltage(unsigned long DeviceID,
                                             unsigned long PinNumber,
                                             unsigned long Voltage);
/* No buffer sizes are passed; the caller provides 80 characters for each string. */
long J2534_API PassThruReadVersion(unsigned long DeviceID, char *pFirmwareVersion,
                                   char *pDllVersion, char *pApiVersion);
long J2534_API PassThruGetLastError(char *pErrorDescription);
/* IoctlID decides what pInput and pOutput point to. The void pointers leave a wrong pairing
   unnoticed by the compiler. */
long J2534_API PassThruIoctl(unsigned long ChannelID, unsigned long IoctlID,
                             void *pInput, void *pOutput);

/* Pointer types, as applications declare them for GetProcAddress/dlsym. */
typedef long(J2534_API *PTOPEN)(void *, unsigned long *);
/* These must match the prototypes above, calling convention included: on 32-bit Windows a stdcall
   function removes its own arguments, and a mismatch upsets the stack. */
typedef long(J2534_API *PTCLOSE)(unsigned long);
typedef long(J2534_API *PTCONNECT)(unsigned long, unsigned long, unsigned long,
                                   unsigned long, unsigned long *);
typedef long(J2534_API *PTDISCONNECT)(unsigned long);
typedef long(J2534_API *PTREADMSGS)(unsigned long, PASSTHRU_MSG *, unsigned long *,
                                    unsigned long);
typedef long(J2534_API *PTWRITEMSGS)(unsigned long, PASSTHRU_MSG *, unsigned long *,
                                     unsigned long);
typedef long(J2534_API *PTSTARTPERIODICMSG)(unsigned long, PASSTHRU_MSG *,
                                            unsigned long *, unsigned long);
typedef long(J2534_API *PTSTOPPERIODICMSG)(unsigned long, unsigned long);
typedef long(J2534_API *PTSTARTMSGFILTER)(unsigned long, unsigned long, PASSTHRU_MSG *,
                                          PASSTHRU_MSG *, PASSTHRU_MSG *,
                                          unsigned long *);
typedef long(J2534_API *PTSTOPMSGFILTER)(unsigned long, unsigned long);
typedef long(J2534_API *PTSETPROGRAMMINGVOLTAGE)(unsigned long, unsigned long,
                                                 unsigned long);
typedef long(J2534_API *PTREADVERSION)(unsigned long, char *, char *, char *);
typedef long(J2534_API *PTGETLASTERROR)(char *);
typedef long(J2534_API *PTIOCTL)(unsigned long, unsigned long, void *, void *);

#ifdef __cplusplus
}

/* The record layout that Windows applications compile against. */
static_assert(sizeof(unsigned long) != 4 || sizeof(PASSTHRU_MSG) == 4152,
              "PASSTHRU_MSG must be 4152 bytes where unsigned long is 32 bits");
/* Holds because 4128 is a multiple of 8, so the array needs no padding behind it with longs of
   either size. */
static_assert(sizeof(PASSTHRU_MSG) == 6 * sizeof(unsigned long) + PASSTHRU_MSG_DATA_SIZE,
              "PASSTHRU_MSG must have no padding");
#endif

#endif /* J2534_H */
