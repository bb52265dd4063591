// The TLS server object, the key exchange, the image read and the entry
// points of the channel (tls_channel.h).
#include "tls_channel.h"

#include <mbedtls/debug.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "common/trace.h"
#include "image_key.h"

namespace {

// TLS 1.2 with one cipher suite, set on `conf` at run time: the library as
// installed also offers older protocol versions and other suites.
const int kServerSuites[] = {MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256, 0};
const char kPersonalisation[] = "ssl_server";
// The library's debug messages up to this level go to the trace log. Levels
// 3 and 4 dump buffers that hold key material; they never reach the trace,
// whatever threshold another part of the process sets for the library.
constexpr int kDebugThreshold = 2;
// The longest plain image the image command can ask for (its 16-bit length).
constexpr uint32_t kPlainImageMaxLength = 0xFFFF;

tls_channel* channel_of(void* cb_obj) { return static_cast<tls_channel*>(cb_obj); }

// The key's and the mask's random bytes: the server's generator when it has
// one, the system's otherwise.
int draw(const tls_srv* t, unsigned char* out, size_t length)
{
    return t->random.fill ? t->random.fill(t->random.ctx, out, length) : image_key_random(out, length);
}

// The PSK identity is the key's SHA-256 digest, presented as it stands. TLS
// stacks that take the identity as a C string (OpenSSL's client among them)
// cannot present one with a zero byte: a key whose digest has one is drawn
// again. About 88 % of all keys pass, so the key loses less than a fifth of
// a bit; only a generator that keeps repeating itself runs out of draws,
// and the last key is used then.
constexpr int kKeyDraws = 64;

// Draws the key and computes its identity; 0, or the failing step's value.
int draw_key(const tls_srv* t, uint8_t key[IMAGE_KEY_LENGTH], uint8_t identity[32])
{
    int result = -1;
    for (int i = 0; i < kKeyDraws; i++) {
        result = draw(t, key, IMAGE_KEY_LENGTH);
        if (result == 0)
            result = mbedtls_sha256_ret(key, IMAGE_KEY_LENGTH, identity, 0);
        if (result != 0 || !memchr(identity, 0, 32))
            break;
    }
    return result;
}

int seed_from_collector(void* ctx, unsigned char* out, size_t length)
{
    return mbedtls_entropy_func(ctx, out, length);
}

void reset_library_state(tls_srv* t)
{
    mbedtls_ssl_free(&t->ssl);
    mbedtls_ssl_config_free(&t->conf);
    mbedtls_ctr_drbg_free(&t->ctr_drbg);
    mbedtls_entropy_free(&t->entropy);
    mbedtls_ssl_init(&t->ssl);
    mbedtls_ssl_config_init(&t->conf);
    mbedtls_entropy_init(&t->entropy);
    mbedtls_ctr_drbg_init(&t->ctr_drbg);
}

// In the key exchange, before the handshake: the sensor switches TLS on.
int turn_on_tls(tls_srv* t)
{
    uint8_t answer = 0;
    if (!t->tls_cb.TurnOnTLS) {
        TRACE(TRACE_ERROR, " TurnOnTLS failed\n");
        return -1;
    }
    NTSTATUS status = t->tls_cb.TurnOnTLS(t->cb_obj, &answer);
    if (!NT_SUCCESS(status)) {
        TRACE(TRACE_ERROR, " TurnOnTLS failed\n");
        return static_cast<int>(status);
    }
    if (answer != TLS_TURNED_ON) {
        TRACE(TRACE_ERROR, " TurnOnTLS failed\n");
        return -1;
    }
    return 0;
}

// The server's set-up: random generator, configuration, key, connection. Returns
// the library's code (0 on success).
int configure(tls_srv* t)
{
    TRACE(TRACE_INFO, ". Seeding the random number generator... \n");
    int (*seed)(void*, unsigned char*, size_t) = t->random.seed ? t->random.seed : seed_from_collector;
    void* seed_ctx = t->random.seed ? t->random.ctx : &t->entropy;
    int ret = mbedtls_ctr_drbg_seed(&t->ctr_drbg, seed, seed_ctx,
                                    reinterpret_cast<const unsigned char*>(kPersonalisation),
                                    sizeof kPersonalisation - 1);
    if (ret != 0) {
        TRACE(TRACE_ERROR, " mbedtls_ctr_drbg_seed failed: 0x%x \n", static_cast<unsigned>(-ret));
        return ret;
    }
    TRACE(TRACE_INFO, " Setting up the SSL data........ \n");
    ret = mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        TRACE(TRACE_ERROR, " mbedtls_ssl_config_defaults failed: 0x%x \n", static_cast<unsigned>(-ret));
        return ret;
    }
    TRACE(TRACE_INFO, " mbedtls_ssl_setup ok \n");
    mbedtls_ssl_conf_rng(&t->conf, mbedtls_ctr_drbg_random, &t->ctr_drbg);
    mbedtls_ssl_conf_dbg(&t->conf, my_debug, nullptr);
    mbedtls_debug_set_threshold(kDebugThreshold);
    mbedtls_ssl_conf_min_version(&t->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&t->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(&t->conf, kServerSuites);
    // The library copies the key; ours is wiped at once.
    (void)mbedtls_ssl_conf_psk(&t->conf, t->imgkey, sizeof t->imgkey, t->key_id, sizeof t->key_id);
    mbedtls_platform_zeroize(t->imgkey, sizeof t->imgkey);
    ret = mbedtls_ssl_setup(&t->ssl, &t->conf);
    if (ret != 0) {
        TRACE(TRACE_ERROR, " mbedtls_ssl_setup failed: 0x%x \n", static_cast<unsigned>(-ret));
        return ret;
    }
    TRACE(TRACE_INFO, " mbedtls_ssl_setup ok \n");
    return 0;
}

int handshake(tls_srv* t)
{
    mbedtls_ssl_set_bio(&t->ssl, t->cb_obj, t->tls_cb.send, t->tls_cb.recv, nullptr);
    TRACE(TRACE_INFO, "  . Performing the SSL/TLS handshake...");
    int ret;
    do {
        ret = mbedtls_ssl_handshake(&t->ssl);
    } while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (ret == 0)
        TRACE(TRACE_INFO, "mbedtls_ssl_handshake successfully");
    else
        TRACE(TRACE_ERROR, " failed\n  ! mbedtls_ssl_handshake returned -0x%x\n\n", static_cast<unsigned>(-ret));
    return ret;
}

// Decrypted bytes that the library still holds after an image read belong
// to no request: they are read out, wiped and dropped, so that they never
// reach the next capture.
void drain_leftover(tls_srv* t)
{
    uint8_t scratch[256];
    size_t left = mbedtls_ssl_get_bytes_avail(&t->ssl);
    if (left)
        TRACE(TRACE_WARNING, "dropping %zu bytes the sensor sent beyond the image", left);
    while (mbedtls_ssl_get_bytes_avail(&t->ssl) > 0) {
        if (mbedtls_ssl_read(&t->ssl, scratch, sizeof scratch) <= 0)
            break;
    }
    mbedtls_platform_zeroize(scratch, sizeof scratch);
}

// Reads until `remainder` bytes arrived, asking the sensor for each record
// after the first (command 0x25). Returns 0, -1 or a command's status.
int read_image(tls_srv* t, uint8_t* buf_addr, uint32_t remainder, int* errCode)
{
    uint8_t ret_val = 0;
    int read = mbedtls_ssl_read(&t->ssl, buf_addr, remainder);
    *errCode = read;
    if (read <= 0) {
        TRACE(TRACE_ERROR, "mbedtls_ssl_read error return %d", read);
        return -1;
    }
    TRACE(TRACE_INFO, "mbedtls_ssl_read return %d", read);
    remainder -= static_cast<uint32_t>(read);
    int result = 0;
    while (remainder > 0) {
        buf_addr += read;
        NTSTATUS status = t->tls_cb.request_crypt_remainder_cmd(t->cb_obj, &ret_val);
        if (!NT_SUCCESS(status)) {
            TRACE(TRACE_ERROR, "failed to call tls_srv_ext->tls_cb.request_crypt_remainder_cmd(tls_srv_ext->cb_obj, "
                               "&ret_val)");
            return static_cast<int>(status);
        }
        TRACE(TRACE_INFO, "remainder = %u, buf_addr = %p", remainder, static_cast<void*>(buf_addr));
        read = mbedtls_ssl_read(&t->ssl, buf_addr, remainder);
        *errCode = read;
        TRACE(TRACE_INFO, "mbedtls_ssl_read return %d", read);
        if (read <= 0) {
            result = -1;
            break;
        }
        remainder -= static_cast<uint32_t>(read);
    }
    TRACE(TRACE_INFO, "[%s] read crypt-image : %d \n", __func__, read);
    return result;
}

// A bulk read without TLS: the plain image of `length` bytes.
NTSTATUS plain_image(tls_channel* channel, uint8_t* buffer, uint32_t length, int* errCode)
{
    // The image command carries the length in 16 bits: a longer one would
    // reach the sensor cut to its low bits, and what the sensor then sends
    // would stay on the pipe and come out as the next read's image. Such an
    // image can never be read: a capture that asks for it ends.
    if (length > kPlainImageMaxLength) {
        TRACE(TRACE_ERROR, "plain image of %u bytes does not fit the image command (at most %u)", length,
              kPlainImageMaxLength);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = channel->io.test_prepare_bulk_read(channel->io.device, length);
    if (!NT_SUCCESS(status)) {
        TRACE(TRACE_ERROR, "failed to call TestPrepareBulkRead");
        return status;
    }
    int read = KivrelCryptSTBulkRecv(channel, buffer, length);
    if (read <= 0)
        return STATUS_UNSUCCESSFUL;
    if (static_cast<uint32_t>(read) != length) {
        TRACE(TRACE_ERROR, "plain image: %d of %u bytes", read, length);
        return STATUS_UNSUCCESSFUL;
    }
    *errCode = 0;
    return status;
}

// The frames `length` bytes make: 1 to 5 whole frames, else 0.
uint8_t frames_of(const tls_channel* channel, uint32_t length)
{
    if (channel->image_size == 0 || length == 0 || length % channel->image_size != 0)
        return 0;
    uint32_t frames = length / channel->image_size;
    return frames <= TLS_MAX_FRAMES ? static_cast<uint8_t>(frames) : 0;
}

NTSTATUS crypt_get_image(tls_channel* channel, uint8_t* buffer, uint32_t length, int* errCode)
{
    uint8_t frames = frames_of(channel, length);
    if (!buffer || frames == 0) {
        TRACE(TRACE_ERROR, "Invalid argument length %u (frame size %u)", length, channel->image_size);
        return STATUS_INVALID_PARAMETER;
    }
    channel->last_bulk_length = 0;
    channel->last_bulk_status = STATUS_SUCCESS;
    NTSTATUS result;
    if (channel->io.get_detect_mode(channel->io.device)) {
        TRACE(TRACE_INFO, "call get_crypt_image");
        int ret = channel->srv->get_crypt_image(channel->srv, buffer, length, frames, errCode);
        result = ret == 0 && channel->last_bulk_length != 0 && *errCode >= 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        TRACE(TRACE_INFO, "TLS get_crypt_image errCode = %d", *errCode);
    } else {
        result = plain_image(channel, buffer, length, errCode);
    }
    if (channel->last_bulk_status != STATUS_SUCCESS)
        result = channel->last_bulk_status;
    return result;
}

int32_t key_exchange_locked(tls_channel* channel, const void* keys, uint32_t input_length, uint32_t output_length,
                            int* errCode)
{
    TRACE(TRACE_INFO, "call key_exchange_st");
    // The key area is looked at before a key is drawn or anything is sent:
    // an exchange that cannot run leaves the sensor alone.
    if (!keys || input_length < TLS_KEY_AREA_MIN || output_length < TLS_KEY_AREA_MIN)
        return channel->srv->key_exchange_st(channel->srv, keys, input_length, output_length, errCode);
    int ret = channel->srv->set_key_id(channel->srv, channel);
    if (ret != 0) {
        TRACE(TRACE_ERROR, "failed to call set_key_id");
        return ret;
    }
    ret = channel->srv->key_exchange_st(channel->srv, keys, input_length, output_length, errCode);
    if (ret != 0)
        TRACE(TRACE_ERROR, "failed to call key_exchange_st");
    return ret;
}

} // namespace

// ---- The server object -------------------------------------------------------------

tls_srv* new_tls_srv(void)
{
    auto* t = static_cast<tls_srv*>(pt_malloc(sizeof(tls_srv)));
    if (!t)
        return nullptr;
    memset(t, 0, sizeof *t);
    t->get_crypt_image = get_crypt_image;
    t->key_exchange_st = key_exchange_st;
    t->set_key_id = set_key_id;
    t->set_callbacks = tls_srv_set_callbacks;
    t->free = tls_srv_free;
    mbedtls_ssl_init(&t->ssl);
    mbedtls_ssl_config_init(&t->conf);
    mbedtls_entropy_init(&t->entropy);
    mbedtls_ctr_drbg_init(&t->ctr_drbg);
    return t;
}

void tls_srv_set_callbacks(tls_srv* tls_srv_ext, const tls_callbacks* callbacks, void* cb_obj)
{
    tls_srv_ext->tls_cb = *callbacks;
    tls_srv_ext->cb_obj = cb_obj;
}

void tls_srv_free(tls_srv* tls_srv_ext)
{
    if (!tls_srv_ext)
        return;
    mbedtls_ssl_free(&tls_srv_ext->ssl);
    mbedtls_ssl_config_free(&tls_srv_ext->conf);
    mbedtls_ctr_drbg_free(&tls_srv_ext->ctr_drbg);
    mbedtls_entropy_free(&tls_srv_ext->entropy);
    mbedtls_platform_zeroize(tls_srv_ext, sizeof *tls_srv_ext);
    pt_free(tls_srv_ext);
}

int set_key_id(tls_srv* tls_srv_ext, void* cb_obj)
{
    TRACE_ENTRY();
    tls_srv* t = tls_srv_ext;
    uint8_t mask[IMAGE_KEY_MASK_LENGTH];
    uint8_t key[IMAGE_KEY_LENGTH];
    uint8_t block[IMAGE_KEY_BLOCK_SIZE];
    uint8_t ret_val = 0;
    int result = -1;
    uint8_t identity[sizeof t->key_id];
    if (draw(t, mask, sizeof mask) != 0 || draw_key(t, key, identity) != 0) {
        TRACE(TRACE_ERROR, "no random bytes for the image key");
        goto exit;
    }
    (void)scramble_image_key(mask, sizeof mask, key, sizeof key, block, sizeof block);
    {
        NTSTATUS status = t->tls_cb.send_key_identifier(cb_obj, &ret_val);
        if (!NT_SUCCESS(status)) {
            TRACE(TRACE_ERROR, " SendKeyIdentifier failed: 0x%x \n", static_cast<unsigned>(status));
        } else {
            TRACE(TRACE_INFO, "Send Enimgkey");
            (void)t->tls_cb.send(cb_obj, block, sizeof block);
        }
    }
    memcpy(t->key_id, identity, sizeof identity);
    memcpy(t->imgkey, key, sizeof key);
    result = 0;
exit:
    mbedtls_platform_zeroize(mask, sizeof mask);
    mbedtls_platform_zeroize(key, sizeof key);
    mbedtls_platform_zeroize(block, sizeof block);
    TRACE_EXIT(result);
    return result;
}

int key_exchange_st(tls_srv* tls_srv_ext, const void* keys, uint32_t input_length, uint32_t output_length,
                    int* errCode)
{
    TRACE_ENTRY();
    if (!tls_srv_ext) {
        TRACE(TRACE_ERROR, "Invalid argument tls_srv_ext");
        return -2;
    }
    if (!keys) {
        TRACE(TRACE_ERROR, "Invalid argument keys");
        return -2;
    }
    tls_srv* t = tls_srv_ext;
    int result = -1;
    int code = -1;
    t->keyed = false;
    if (output_length < TLS_KEY_AREA_MIN || input_length < TLS_KEY_AREA_MIN) {
        TRACE(TRACE_ERROR, "[%s] Buffer too small \n", __func__);
        result = -4;
        goto exit;
    }
    reset_library_state(t);
    result = turn_on_tls(t);
    if (result != 0)
        goto exit;
    code = configure(t);
    t->hello_expected = true;
    if (code == 0)
        code = handshake(t);
    t->hello_expected = false;
    result = code == 0 ? 0 : -1;
    t->keyed = code == 0;
exit:
    // The key is with the library (or unused): it is never kept here.
    mbedtls_platform_zeroize(t->imgkey, sizeof t->imgkey);
    if (errCode)
        *errCode = code;
    TRACE_EXIT(result);
    return result;
}

int get_crypt_image(tls_srv* tls_srv_ext, uint8_t* buf_addr, uint32_t remainder, uint8_t frames, int* errCode)
{
    TRACE_ENTRY();
    *errCode = 0;
    if (!tls_srv_ext) {
        TRACE(TRACE_ERROR, "Invalid argument tls_srv");
        return -2;
    }
    tls_srv* t = tls_srv_ext;
    int result = -1;
    if (!t->keyed) {
        // Before the first handshake, or after a read that failed: the
        // connection is not in step with the sensor until the next key exchange.
        TRACE(TRACE_ERROR, "no established channel; a key exchange must come first");
        *errCode = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
        TRACE_EXIT(result);
        return result;
    }
    drain_leftover(t);
    mbedtls_ssl_set_bio(&t->ssl, t->cb_obj, t->tls_cb.send, t->tls_cb.recv, nullptr);
    TRACE(TRACE_INFO, "remainder = %u, buf_addr = %p", remainder, static_cast<void*>(buf_addr));
    uint8_t count = frames;
    NTSTATUS status = t->tls_cb.request_crypt_img_cmd(t->cb_obj, &count);
    if (!NT_SUCCESS(status)) {
        TRACE(TRACE_ERROR, "failed to call tls_srv_ext->tls_cb.request_crypt_img_cmd(tls_srv_ext->cb_obj, &ret_val)");
        result = static_cast<int>(status);
    } else {
        result = read_image(t, buf_addr, remainder, errCode);
    }
    if (result != 0)
        t->keyed = false;
    drain_leftover(t);
    TRACE_EXIT(result);
    return result;
}

// ---- Transport callbacks ---------------------------------------------------------------

bool CheckDataIfValid(const uint8_t* header, size_t length)
{
    if (length != TLS_RECORD_HEADER)
        return false;
    const uint8_t type = header[0];
    const bool known = type == MBEDTLS_SSL_MSG_CHANGE_CIPHER_SPEC || type == MBEDTLS_SSL_MSG_HANDSHAKE ||
                       type == MBEDTLS_SSL_MSG_APPLICATION_DATA;
    return known && header[1] == MBEDTLS_SSL_MAJOR_VERSION_3 && header[2] == MBEDTLS_SSL_MINOR_VERSION_3;
}

bool CheckHelloHeaderIfValid(const uint8_t* header, size_t length)
{
    return length == TLS_RECORD_HEADER && header[0] == MBEDTLS_SSL_MSG_HANDSHAKE &&
           header[1] == MBEDTLS_SSL_MAJOR_VERSION_3;
}

int KivrelCryptSTBulkRecv(void* cb_obj, unsigned char* buffer, size_t length)
{
    tls_channel* channel = channel_of(cb_obj);
    const tls_device_io& io = channel->io;
    size_t received = 0;
    if (__atomic_load_n(&channel->fetch_stopped, __ATOMIC_ACQUIRE)) {
        TRACE(TRACE_ERROR, "the fetch was stopped");
        channel->last_bulk_status = STATUS_CANCELLED;
        return 0;
    }
    if (io.create_image_event)
        io.create_image_event(io.device);
    NTSTATUS status = io.send_bulk_transfer_sync(io.device, TLS_BULK_READ, buffer, length, &received);
    if (io.close_image_event)
        io.close_image_event(io.device);
    if (received > length) {
        // The transport reports more than the buffer holds: nothing of it is trusted.
        received = 0;
        status = STATUS_UNSUCCESSFUL;
    }
    // A read of a record header (the library asks for 5 bytes, or 5 came)
    // must bring a whole TLS 1.2 header of an accepted type; a header split
    // over two reads would escape the check, so it is refused too.
    if (NT_SUCCESS(status) && (length == TLS_RECORD_HEADER || received == TLS_RECORD_HEADER)) {
        tls_srv* t = channel->srv;
        const bool hello = t && t->hello_expected;
        if (hello)
            t->hello_expected = false;
        if (hello ? !CheckHelloHeaderIfValid(buffer, received) : !CheckDataIfValid(buffer, received)) {
            TRACE(TRACE_ERROR, "The 5 bytes are invalid");
            channel->last_bulk_status = STATUS_CANCELLED;
            return 0;
        }
        TRACE(TRACE_VERBOSE, "The 5 bytes are valid");
    }
    channel->last_bulk_length = received;
    channel->last_bulk_status = status;
    if (!NT_SUCCESS(status)) {
        TRACE(TRACE_ERROR, "error - return length 0");
        return 0;
    }
    TRACE(TRACE_VERBOSE, "return length = %zu", received);
    return static_cast<int>(received);
}

int KivrelCryptSTBulkSend(void* cb_obj, const unsigned char* buffer, size_t length)
{
    tls_channel* channel = channel_of(cb_obj);
    size_t written = 0;
    NTSTATUS status = channel->io.send_bulk_transfer_sync(channel->io.device, TLS_BULK_WRITE,
                                                          const_cast<unsigned char*>(buffer), length, &written);
    channel->last_bulk_status = status;
    // A failed write must not look like "nothing written yet" to the
    // library (a return of 0), which would carry on with the bytes unsent.
    if (!NT_SUCCESS(status) || written == 0 || written > length)
        return MBEDTLS_ERR_NET_SEND_FAILED;
    return static_cast<int>(written);
}

NTSTATUS KivrelTurnOnTls(void* cb_obj, uint8_t* answer)
{
    tls_channel* channel = channel_of(cb_obj);
    return channel->io.send_tls_ctrl_cmd(channel->io.device, FPD_CMD_TURN_ON_TLS, answer, 1, TLS_CTRL_IN);
}

NTSTATUS KivrelRequestCryptImage(void* cb_obj, uint8_t* frames)
{
    tls_channel* channel = channel_of(cb_obj);
    return channel->io.send_tls_ctrl_cmd(channel->io.device, FPD_CMD_REQUEST_CRYPT_IMAGE, frames, 1, TLS_CTRL_OUT);
}

NTSTATUS KivrelRequestCryptRemainder(void* cb_obj, uint8_t* ret_val)
{
    tls_channel* channel = channel_of(cb_obj);
    return channel->io.send_tls_ctrl_cmd(channel->io.device, FPD_CMD_REQUEST_CRYPT_REMAINDER, ret_val, 1,
                                         TLS_CTRL_OUT);
}

NTSTATUS KivrelSendKeyIdentifier(void* cb_obj, uint8_t* ret_val)
{
    tls_channel* channel = channel_of(cb_obj);
    return channel->io.send_tls_ctrl_cmd(channel->io.device, FPD_CMD_SEND_KEY_IDENTIFIER, ret_val, 1, TLS_CTRL_IN);
}

void my_debug(void*, int level, const char*, int, const char* text)
{
    if (level > kDebugThreshold || !text)
        return;
    TRACE(TRACE_INFO, "mydebug msg: %s", text);
}

// ---- Entry points ---------------------------------------------------------------------

void tls_channel_init(tls_channel* channel, const tls_device_io* io, uint32_t image_size)
{
    memset(channel, 0, sizeof *channel);
    channel->io = *io;
    channel->image_size = image_size;
    InitializeCriticalSection(&channel->lock);
}

void tls_channel_uninit(tls_channel* channel)
{
    TLS_Release(channel);
    DeleteCriticalSection(&channel->lock);
}

NTSTATUS TLS_Setup(tls_channel* channel)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    tls_srv* t = new_tls_srv();
    EnterCriticalSection(&channel->lock);
    channel->srv = t;
    TRACE(TRACE_INFO, "tls_srv = %p", static_cast<void*>(t));
    if (!t) {
        TRACE(TRACE_ERROR, "failed to call new_tls_srv");
        status = STATUS_NO_MEMORY;
    } else {
        const tls_callbacks callbacks = {
            .send = KivrelCryptSTBulkSend,
            .recv = KivrelCryptSTBulkRecv,
            .TurnOnTLS = KivrelTurnOnTls,
            .request_crypt_img_cmd = KivrelRequestCryptImage,
            .request_crypt_remainder_cmd = KivrelRequestCryptRemainder,
            .send_key_identifier = KivrelSendKeyIdentifier,
        };
        t->set_callbacks(t, &callbacks, channel);
    }
    LeaveCriticalSection(&channel->lock);
    TRACE_EXIT(status);
    return status;
}

int32_t TLS_KeyExchangeST(tls_channel* channel, const void* keys, uint32_t input_length, uint32_t output_length,
                          int* errCode)
{
    TRACE_ENTRY();
    int32_t result;
    EnterCriticalSection(&channel->lock);
    if (!channel->srv) {
        TRACE(TRACE_ERROR, "Invalid argument tls_srv");
        result = STATUS_INVALID_ADDRESS;
    } else {
        result = key_exchange_locked(channel, keys, input_length, output_length, errCode);
    }
    LeaveCriticalSection(&channel->lock);
    TRACE_EXIT(result);
    return result;
}

int32_t TLS_KeyExchangeOnResume(tls_channel* channel, int* errCode)
{
    TRACE_ENTRY();
    auto* area = static_cast<uint8_t*>(pt_malloc(TLS_KEY_AREA_RESUME));
    int32_t result = STATUS_NO_MEMORY;
    if (area) {
        memset(area, 0, TLS_KEY_AREA_RESUME);
        result = TLS_KeyExchangeST(channel, area, TLS_KEY_AREA_RESUME, TLS_KEY_AREA_RESUME, errCode);
        pt_free(area);
    }
    TRACE_EXIT(result);
    return result;
}

NTSTATUS TLS_CryptGetImage(tls_channel* channel, uint8_t* buffer, uint32_t length, int* errCode)
{
    TRACE_ENTRY();
    NTSTATUS result;
    EnterCriticalSection(&channel->lock);
    if (!channel->srv) {
        TRACE(TRACE_ERROR, "Invalid argument tls_srv");
        result = STATUS_INVALID_ADDRESS;
    } else {
        result = crypt_get_image(channel, buffer, length, errCode);
    }
    LeaveCriticalSection(&channel->lock);
    TRACE_EXIT(result);
    return result;
}

NTSTATUS TLS_Release(tls_channel* channel)
{
    TRACE_ENTRY();
    NTSTATUS status = STATUS_SUCCESS;
    EnterCriticalSection(&channel->lock);
    if (!channel->srv) {
        TRACE(TRACE_ERROR, "Invalid argument tls_srv");
        status = STATUS_INVALID_ADDRESS;
    } else {
        channel->srv->free(channel->srv);
        channel->srv = nullptr;
    }
    LeaveCriticalSection(&channel->lock);
    TRACE_EXIT(status);
    return status;
}

bool TLS_IsKeyed(tls_channel* channel)
{
    EnterCriticalSection(&channel->lock);
    bool keyed = channel->srv && channel->srv->keyed;
    LeaveCriticalSection(&channel->lock);
    return keyed;
}
