// The TLS 1.2 channel to the sensor: the driver is the TLS server, the
// sensor the client, and the TLS bytes travel on the two bulk pipes. The
// pre-shared key is drawn anew for every key exchange and handed to the
// sensor in the image key block (image_key.h) right before the handshake.
//
// The channel reaches the sensor only through `tls_device_io`, a record of
// the driver's transport and sensor commands, so that it does not depend on
// the device context: the driver fills the record once per device and keeps
// one `tls_channel` in its device context.
//
// One user at a time: the key exchange, the capture read and the private
// fetches take the device-wide channel lock (`tls_channel.lock`); a private
// fetch that finds it taken reports STATUS_DEVICE_BUSY. Cancelling the bulk
// transfer in flight never takes the channel lock (only the transport's
// bulk-request lock), so a cancel always reaches a blocked user.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <cstddef>
#include <cstdint>

#include "platform/windows.h"

#ifndef STATUS_DEVICE_BUSY
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011)
#endif

// Sensor commands of the channel (vendor control transfers).
#define FPD_CMD_TURN_ON_TLS 0x22
#define FPD_CMD_REQUEST_CRYPT_IMAGE 0x24
#define FPD_CMD_REQUEST_CRYPT_REMAINDER 0x25
#define FPD_CMD_SEND_KEY_IDENTIFIER 0x27
// The sensor's answer to FPD_CMD_TURN_ON_TLS once TLS is on ('Z').
#define TLS_TURNED_ON 0x5A

// Directions as the transport takes them.
#define TLS_CTRL_OUT 0u  // SendTLSCtrlCmd: host to sensor
#define TLS_CTRL_IN 1u   // SendTLSCtrlCmd: sensor to host
#define TLS_BULK_READ 0u // SendBulkTransferSync: bulk IN
#define TLS_BULK_WRITE 1u // SendBulkTransferSync: bulk OUT

// Bytes of a TLS record header, and the frame counts one image may hold.
#define TLS_RECORD_HEADER 5u
#define TLS_MAX_FRAMES 5u
// The key area of the key exchange must hold at least this many bytes (it
// only has to be present; the driver never reads it).
#define TLS_KEY_AREA_MIN 1024u
#define TLS_KEY_AREA_RESUME 2048u

// What the channel needs of the rest of the driver. Every member gets
// `device` as its first argument; all are set unless marked "may be null".
// They run on the thread of the channel's user, with the channel lock held.
struct tls_device_io {
    void* device; // the driver's device context
    // SendTLSCtrlCmd: one channel command (0x22, 0x24, 0x25, 0x27), `length`
    // bytes in `buffer` out to the sensor or back from it (TLS_CTRL_*).
    NTSTATUS (*send_tls_ctrl_cmd)(void* device, uint8_t code, uint8_t* buffer, uint32_t length, uint32_t direction);
    // SendBulkTransferSync: one synchronous bulk transfer (TLS_BULK_*) of 1
    // to 65536 bytes; `transferred` receives the bytes moved. Blocks until
    // the sensor answers or cancel_bulk_request ends it.
    NTSTATUS (*send_bulk_transfer_sync)(void* device, uint32_t direction, void* data, size_t length,
                                        size_t* transferred);
    // KivrelCancelBulkRequest: cancels the bulk transfer in flight, if any;
    // TRUE when one was cancelled. Called from other threads (the watchdog).
    BOOLEAN (*cancel_bulk_request)(void* device);
    // Sensor commands with a one-byte state answer (`length` 1):
    // KivrelDetectFinger (0 = no finger), KivrelCancelCapture (0 = stopped),
    // KivrelCompleteCapture (only traced).
    NTSTATUS (*detect_finger)(void* device, uint8_t* state, uint32_t length);
    NTSTATUS (*cancel_capture)(void* device, uint8_t* state, uint32_t length);
    NTSTATUS (*complete_capture)(void* device, uint8_t* state, uint32_t length);
    // KivrelTestPrepareBulkRead: asks for a plain image of `length` bytes.
    NTSTATUS (*test_prepare_bulk_read)(void* device, uint32_t length);
    // KivrelGetDetectMode: 1 = frames through TLS, 0 = plain frames.
    uint32_t (*get_detect_mode)(void* device);
    // KivrelCreateImageEvent / KivrelCloseImageEvent around each TLS bulk
    // read; may be null.
    void (*create_image_event)(void* device);
    void (*close_image_event)(void* device);
};

// The six transport callbacks of the TLS server; `cb_obj` is the channel.
struct tls_callbacks {
    // mbedtls's send and receive callbacks (KivrelCryptSTBulkSend/Recv).
    int (*send)(void* cb_obj, const unsigned char* buffer, size_t length);
    int (*recv)(void* cb_obj, unsigned char* buffer, size_t length);
    // Command 0x22, one answer byte.
    NTSTATUS (*TurnOnTLS)(void* cb_obj, uint8_t* answer);
    // Command 0x24; the byte holds the frame count the sensor is asked for.
    NTSTATUS (*request_crypt_img_cmd)(void* cb_obj, uint8_t* frames);
    // Command 0x25; the byte is sent as it is (0).
    NTSTATUS (*request_crypt_remainder_cmd)(void* cb_obj, uint8_t* ret_val);
    // Command 0x27, one answer byte (not examined).
    NTSTATUS (*send_key_identifier)(void* cb_obj, uint8_t* ret_val);
};

// Where the server's random bytes come from: the pre-shared key, mask and
// filler (`fill`), and the seed of its CTR-DRBG (`seed`, mbedtls's entropy
// callback form). Null members mean the system's generator and the library's
// entropy collector, as the driver ships; the fuzz target replays recorded
// exchanges with fixed ones.
struct tls_random {
    int (*fill)(void* ctx, unsigned char* out, size_t length);
    int (*seed)(void* ctx, unsigned char* out, size_t length);
    void* ctx;
};

struct tls_srv;
typedef int (*tls_get_crypt_image_fn)(tls_srv* tls_srv_ext, uint8_t* buf_addr, uint32_t remainder, uint8_t frames,
                                      int* errCode);
typedef int (*tls_key_exchange_fn)(tls_srv* tls_srv_ext, const void* keys, uint32_t input_length,
                                   uint32_t output_length, int* errCode);
typedef int (*tls_set_key_id_fn)(tls_srv* tls_srv_ext, void* cb_obj);
typedef void (*tls_set_callbacks_fn)(tls_srv* tls_srv_ext, const tls_callbacks* callbacks, void* cb_obj);
typedef void (*tls_free_fn)(tls_srv* tls_srv_ext);

// The TLS server object, one per device, from the process heap.
struct tls_srv {
    tls_get_crypt_image_fn get_crypt_image;
    tls_key_exchange_fn key_exchange_st;
    tls_set_key_id_fn set_key_id;
    tls_set_callbacks_fn set_callbacks;
    tls_free_fn free;
    tls_callbacks tls_cb;
    void* cb_obj;
    // `conf` refers to `ctr_drbg`, and `ctr_drbg` is seeded from `entropy`:
    // the four are released and set up again together at each key exchange.
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    uint8_t key_id[32]; // PSK identity: SHA-256 of imgkey
    // The pre-shared key from set_key_id until key_exchange_st has handed it
    // to the library; wiped then (the library keeps its own copy in `conf`
    // and wipes it when `conf` is released).
    uint8_t imgkey[32];
    tls_random random;
    // A handshake succeeded and no read has failed since. A failed or
    // interrupted read leaves the connection out of step with the sensor,
    // so the channel then waits for the next key exchange.
    bool keyed;
    // The handshake under way has not yet read a record header: the next
    // one is the sensor's ClientHello's (CheckHelloHeaderIfValid).
    bool hello_expected;
};

// Per-device channel state, kept in the device context.
struct tls_channel {
    tls_srv* srv;            // the TLS server object `tls_srv`; null before TLS_Setup and after TLS_Release
    tls_device_io io;
    uint32_t image_size;     // bytes of one frame (sensor width x height)
    CRITICAL_SECTION lock;   // one channel user at a time (see above)
    size_t last_bulk_length; // bytes of the last bulk read of `recv`
    // Status of the last bulk transfer of `recv` or `send`, or
    // STATUS_CANCELLED after a refused record header.
    NTSTATUS last_bulk_status;
    // Set by the watchdog of a private fetch that ran out of time: no
    // further bulk read starts until the fetch has ended (atomic builtins).
    uint32_t fetch_stopped;
};

// Device add and device cleanup: the record and the lock.
void tls_channel_init(tls_channel* channel, const tls_device_io* io, uint32_t image_size);
void tls_channel_uninit(tls_channel* channel);

// Entry points of the rest of the driver.
NTSTATUS TLS_Setup(tls_channel* channel);
// The key-exchange control code: `keys` is its input buffer (the key area),
// which must be present and both buffers at least TLS_KEY_AREA_MIN bytes.
// Returns 0, or the failing step's value (see key_exchange_st); STATUS_INVALID_ADDRESS without an object.
int32_t TLS_KeyExchangeST(tls_channel* channel, const void* keys, uint32_t input_length, uint32_t output_length,
                          int* errCode);
// The key exchange on the way back from D3: a zeroed key area of
// TLS_KEY_AREA_RESUME bytes stands in for the engine's (the key file is not
// read: the area only has to be present).
int32_t TLS_KeyExchangeOnResume(tls_channel* channel, int* errCode);
// One image of `length` bytes (a whole number of frames, 1 to 5) into
// `buffer`, through TLS or plain by the detect mode; waits for the channel.
NTSTATUS TLS_CryptGetImage(tls_channel* channel, uint8_t* buffer, uint32_t length, int* errCode);
NTSTATUS TLS_Release(tls_channel* channel);
// True while the channel is keyed and in step with the sensor: a key
// exchange succeeded and no read has failed or been cut off since.
bool TLS_IsKeyed(tls_channel* channel);

// The server object and its operations.
tls_srv* new_tls_srv(void);
void tls_srv_set_callbacks(tls_srv* tls_srv_ext, const tls_callbacks* callbacks, void* cb_obj);
void tls_srv_free(tls_srv* tls_srv_ext);
// Draws a new key and mask, sends the key-identifier command and the image
// key block (image_key.h) through the server's callbacks with `cb_obj`, and
// leaves the key and its identity (SHA-256 of the key) in the server object
// for key_exchange_st. A key whose identity has a zero byte is drawn again:
// PSK clients that take the identity as a C string (OpenSSL's) could not
// present it. 0 on success; -1 when no random bytes could be drawn or the
// digest failed. Mask, key copies and block are wiped before it returns.
int set_key_id(tls_srv* tls_srv_ext, void* cb_obj);
int key_exchange_st(tls_srv* tls_srv_ext, const void* keys, uint32_t input_length, uint32_t output_length,
                    int* errCode);
// Reads `remainder` bytes (`frames` frames) of decrypted image into
// `buf_addr`: 0 when exactly that many arrived; -2 without object; -1 when a
// read fails; a command's NTSTATUS when it fails.
int get_crypt_image(tls_srv* tls_srv_ext, uint8_t* buf_addr, uint32_t remainder, uint8_t frames, int* errCode);

// The transport callbacks, as tls_callbacks holds them (`cb_obj` is the channel).
int KivrelCryptSTBulkRecv(void* cb_obj, unsigned char* buffer, size_t length);
int KivrelCryptSTBulkSend(void* cb_obj, const unsigned char* buffer, size_t length);
NTSTATUS KivrelTurnOnTls(void* cb_obj, uint8_t* answer);
NTSTATUS KivrelRequestCryptImage(void* cb_obj, uint8_t* frames);
NTSTATUS KivrelRequestCryptRemainder(void* cb_obj, uint8_t* ret_val);
NTSTATUS KivrelSendKeyIdentifier(void* cb_obj, uint8_t* ret_val);
// A TLS 1.2 record header the driver accepts from the sensor:
// change-cipher-spec, handshake or application data, version 3, 3.
bool CheckDataIfValid(const uint8_t* header, size_t length);
// The record header of the sensor's ClientHello, the first record of a
// handshake: a handshake record of any version 3, x. A client may put the
// lowest version it supports there (OpenSSL always puts 3, 1, TLS 1.0,
// whatever it offers), and a server is to take any 3, x and let the hello
// itself decide (RFC 5246, appendix E.1): the library then refuses every
// offer that is not TLS 1.2 with the one suite. Every later record must
// pass CheckDataIfValid.
bool CheckHelloHeaderIfValid(const uint8_t* header, size_t length);
// mbedtls's debug hook: writes the library's text to the trace log.
void my_debug(void* context, int level, const char* file, int line, const char* text);
