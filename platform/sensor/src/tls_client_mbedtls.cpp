// The sensor's own TLS client on mbedtls (sensor_tls_client.h): TLS 1.2,
// one cipher suite, the pre-shared key and identity of the image key block,
// on mbedtls's non-blocking I/O over the channel's bulk pipes.
#include <mbedtls/ssl.h>

#include "sensor/sensor_tls_client.h"

namespace {

// Adapts the mbedtls client to the sensor's table of TLS calls. A session is started, its
// handshake is stepped again as input arrives, records are then written, and end frees it. Bytes
// travel through the send and recv callbacks held in the session, so no call here waits for the
// host.
const int kClientSuites[] = {MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256, 0};

struct mbedtls_session {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    // Copied because the caller's struct may be gone by the time the callbacks run.
    sensor_tls_session_params params;
};

int session_send(void* ctx, const unsigned char* data, size_t length)
{
    auto* m = static_cast<mbedtls_session*>(ctx);
    m->params.send(m->params.io, data, length);
    return static_cast<int>(length);
}

int session_recv(void* ctx, unsigned char* data, size_t length)
{
    auto* m = static_cast<mbedtls_session*>(ctx);
    size_t taken = m->params.recv(m->params.io, data, length);
    // Zero bytes means none have arrived yet; returning 0 would tell mbedtls that the connection
    // was closed.
    return taken ? static_cast<int>(taken) : MBEDTLS_ERR_SSL_WANT_READ;
}

void end(void* session)
{
    auto* m = static_cast<mbedtls_session*>(session);
    mbedtls_ssl_free(&m->ssl);
    mbedtls_ssl_config_free(&m->conf);
    delete m;
}

void* start(void*, const sensor_tls_session_params* params)
{
    auto* m = new mbedtls_session;
    m->params = *params;
    mbedtls_ssl_init(&m->ssl);
    mbedtls_ssl_config_init(&m->conf);
    // Minor version 1 is TLS 1.0 and 3 is TLS 1.2; only the floor moves, the maximum stays 1.2.
    const int lowest = params->legacy_hello_version ? MBEDTLS_SSL_MINOR_VERSION_1 : MBEDTLS_SSL_MINOR_VERSION_3;
    bool ok = mbedtls_ssl_config_defaults(&m->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok) {
        mbedtls_ssl_conf_rng(&m->conf, params->random, params->random_ctx);
        mbedtls_ssl_conf_min_version(&m->conf, MBEDTLS_SSL_MAJOR_VERSION_3, lowest);
        mbedtls_ssl_conf_max_version(&m->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        // mbedtls keeps this pointer, not a copy, so the list must outlive the session and end in
        // 0.
        mbedtls_ssl_conf_ciphersuites(&m->conf, kClientSuites);
        ok = mbedtls_ssl_conf_psk(&m->conf, params->key, params->key_length, params->identity,
                                  params->identity_length) == 0 &&
             mbedtls_ssl_setup(&m->ssl, &m->conf) == 0;
    }
    // Both contexts were initialised before the first step that can fail, so end can free a
    // half-configured session.
    if (!ok) {
        end(m);
        return nullptr;
    }
    mbedtls_ssl_set_bio(&m->ssl, m, session_send, session_recv, nullptr);
    return m;
}

int handshake(void* session)
{
    int ret = mbedtls_ssl_handshake(&static_cast<mbedtls_session*>(session)->ssl);
    if (ret == 0)
        return 1;
    // Wanting more I/O gives 0, so the caller steps again later; other errors give -1.
    return ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE ? 0 : -1;
}

int write(void* session, const uint8_t* data, size_t length)
{
    int ret = mbedtls_ssl_write(&static_cast<mbedtls_session*>(session)->ssl, data, length);
    // May be less than length, since one call writes at most one record; the caller continues from
    // there.
    return ret > 0 ? ret : -1;
}

void alert(void* session)
{
    mbedtls_ssl_send_alert_message(&static_cast<mbedtls_session*>(session)->ssl, MBEDTLS_SSL_ALERT_LEVEL_FATAL,
                                   MBEDTLS_SSL_ALERT_MSG_INTERNAL_ERROR);
}

const sensor_tls_client kClient = {start, handshake, write, alert, end, nullptr};

} // namespace

const sensor_tls_client* sensor_tls_client_mbedtls(void) { return &kClient; }
