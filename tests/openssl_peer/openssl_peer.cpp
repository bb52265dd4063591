// The sensor's TLS client on OpenSSL (openssl_peer.h). OpenSSL reads and
// writes through two memory BIOs: before each step the bytes the host wrote
// go into the input BIO, after it whatever OpenSSL wrote goes to the host.
#include "openssl_peer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace peertest {
namespace {

constexpr size_t kRecordPayload = 16384; // one TLS record's plaintext at most

struct session {
    openssl_peer* peer;
    sensor_tls_session_params params;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;  // owned by ssl
    BIO* out = nullptr; // owned by ssl
    bool hello_seen = false;
};

void feed(session* s)
{
    uint8_t buffer[4096];
    for (;;) {
        size_t n = s->params.recv(s->params.io, buffer, sizeof buffer);
        if (n == 0)
            break;
        BIO_write(s->in, buffer, static_cast<int>(n));
    }
}

void flush(session* s)
{
    uint8_t buffer[4096];
    int n;
    while ((n = BIO_read(s->out, buffer, sizeof buffer)) > 0) {
        if (!s->hello_seen && n >= 5) { // the first bytes of a session are the ClientHello's record
            s->hello_seen = true;
            std::lock_guard guard(s->peer->lock);
            s->peer->facts.hello_header.assign(buffer, buffer + 5);
        }
        s->params.send(s->params.io, buffer, static_cast<size_t>(n));
    }
}

// OpenSSL takes the identity as a C string (its length is strlen's): an
// identity with a zero byte cannot be presented whole, so the client gives
// up rather than present a cut one.
unsigned int psk_callback(SSL* ssl, const char*, char* identity, unsigned int max_identity, unsigned char* psk,
                          unsigned int max_psk)
{
    auto* s = static_cast<session*>(SSL_get_app_data(ssl));
    const sensor_tls_session_params& p = s->params;
    std::lock_guard guard(s->peer->lock);
    s->peer->facts.identity.assign(p.identity, p.identity + p.identity_length);
    if (memchr(p.identity, 0, p.identity_length)) {
        s->peer->facts.unsendable_identities++;
        return 0;
    }
    if (p.identity_length >= max_identity || p.key_length > max_psk)
        return 0;
    memcpy(identity, p.identity, p.identity_length);
    identity[p.identity_length] = '\0';
    memcpy(psk, p.key, p.key_length);
    return static_cast<unsigned int>(p.key_length);
}

void end(void* handle)
{
    auto* s = static_cast<session*>(handle);
    SSL_free(s->ssl);
    SSL_CTX_free(s->ctx);
    delete s;
}

bool configure(session* s, const openssl_offer& o)
{
    s->ctx = SSL_CTX_new(TLS_client_method());
    if (!s->ctx)
        return false;
    // Level 0: the client offers what its row names, TLS 1.0 and 1.1
    // included, and leaves the refusing to the driver.
    SSL_CTX_set_security_level(s->ctx, 0);
    if (!SSL_CTX_set_min_proto_version(s->ctx, o.min_version) || !SSL_CTX_set_max_proto_version(s->ctx, o.max_version))
        return false;
    // OpenSSL refuses an empty TLS 1.2 list: an offer without one runs
    // TLS 1.3 alone, where that list is not used.
    if (*o.suites && !SSL_CTX_set_cipher_list(s->ctx, o.suites))
        return false;
    if (!SSL_CTX_set_ciphersuites(s->ctx, o.tls13_suites))
        return false;
    SSL_CTX_set_psk_client_callback(s->ctx, psk_callback);
    s->ssl = SSL_new(s->ctx);
    s->in = BIO_new(BIO_s_mem());
    s->out = BIO_new(BIO_s_mem());
    if (!s->ssl || !s->in || !s->out) {
        BIO_free(s->in);
        BIO_free(s->out);
        s->in = s->out = nullptr;
        return false;
    }
    BIO_set_mem_eof_return(s->in, -1); // no bytes yet: try again, not end of stream
    SSL_set_bio(s->ssl, s->in, s->out);
    SSL_set_app_data(s->ssl, s);
    SSL_set_connect_state(s->ssl);
    return true;
}

void* start(void* ctx, const sensor_tls_session_params* params)
{
    auto* peer = static_cast<openssl_peer*>(ctx);
    auto* s = new session{peer, *params};
    if (!configure(s, peer->offer)) {
        ERR_clear_error();
        end(s);
        return nullptr;
    }
    std::lock_guard guard(peer->lock);
    peer->facts.sessions++;
    return s;
}

int handshake(void* handle)
{
    auto* s = static_cast<session*>(handle);
    feed(s);
    int ret = SSL_do_handshake(s->ssl);
    int error = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(s->ssl, ret);
    flush(s);
    if (ret == 1) {
        std::lock_guard guard(s->peer->lock);
        s->peer->facts.handshakes++;
        s->peer->facts.version = SSL_get_version(s->ssl);
        s->peer->facts.suite = SSL_get_cipher_name(s->ssl);
        return 1;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;
    ERR_clear_error();
    return -1;
}

int write(void* handle, const uint8_t* data, size_t length)
{
    auto* s = static_cast<session*>(handle);
    feed(s);
    int ret = SSL_write(s->ssl, data, static_cast<int>(std::min(length, kRecordPayload)));
    flush(s);
    if (ret <= 0)
        ERR_clear_error();
    return ret > 0 ? ret : -1;
}

// OpenSSL sends no alert of the caller's choosing: a close_notify stands in
// (the driver refuses every alert record alike).
void alert(void* handle)
{
    auto* s = static_cast<session*>(handle);
    SSL_shutdown(s->ssl);
    flush(s);
    ERR_clear_error();
}

} // namespace

void openssl_peer_init(openssl_peer* peer, const openssl_offer& offer)
{
    peer->offer = offer;
    peer->client = sensor_tls_client{start, handshake, write, alert, end, peer};
}

openssl_facts openssl_peer_facts(openssl_peer* peer)
{
    std::lock_guard guard(peer->lock);
    return peer->facts;
}

} // namespace peertest
