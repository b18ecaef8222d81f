// TLS over GnuTLS: client and server sessions on a connection's socket,
// trust from a PEM bundle in memory, server name indication and host check,
// and an own certificate whose key may sign outside the process.
#include "mg_internal.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs TLS over a connection's socket, with the state hung on c->tls. mg_tls_init builds
// credentials and session, mg_tls_handshake is repeated until the handshake ends, and then
// mg_tls_recv and mg_tls_send translate GnuTLS results into MG_IO codes. GnuTLS reaches the socket
// through tls_push and tls_pull. With a signing hook, record_handshake collects the handshake
// messages so that ext_sign_hash can give the hook the full structure to sign instead of a hash.
// The SHA-256, HMAC and AES-GCM functions at the end stand alone and use no connection.
struct TlsState {
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    // Owned here until gnutls_certificate_set_key succeeds; from then on the credentials free it.
    gnutls_privkey_t ext_key = nullptr;
    std::vector<gnutls_pcert_st> pcerts;
    // Kept as a member because GnuTLS holds on to the pointer for the host check, so the text must
    // live as long as the session.
    std::string name;
    std::string transcript; // handshake messages so far, for the verify structure
    struct mg_tls_sign_hook sign_hook = {};
    size_t send_retry = 0; // a record send that would block is retried with this length
    bool verify = false;
};

// Sends for GnuTLS; ptr is the connection set in tls_setup. The error is handed over through the
// session, where GnuTLS looks for it, and EAGAIN is what makes it report "try again" instead of a
// failed connection.
ssize_t tls_push(gnutls_transport_ptr_t ptr, const void* data, size_t len) {
    auto* c = static_cast<struct mg_connection*>(ptr);
    auto* tls = static_cast<TlsState*>(c->tls);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the process.
    const ssize_t n = ::send(c->sock, data, len, MSG_NOSIGNAL);
    if(n < 0)
        gnutls_transport_set_errno(tls->session,
                                   (errno == EAGAIN || errno == EWOULDBLOCK) ? EAGAIN : errno);
    return n;
}

// The receiving counterpart of tls_push. A return of 0 passes on that the peer has closed the
// stream.
ssize_t tls_pull(gnutls_transport_ptr_t ptr, void* data, size_t len) {
    auto* c = static_cast<struct mg_connection*>(ptr);
    auto* tls = static_cast<TlsState*>(c->tls);
    const ssize_t n = ::recv(c->sock, data, len, 0);
    if(n < 0)
        gnutls_transport_set_errno(tls->session,
                                   (errno == EAGAIN || errno == EWOULDBLOCK) ? EAGAIN : errno);
    return n;
}

bool is_ip_literal(const std::string& name) {
    // 16 bytes hold either kind of address; the parsed result itself is not used.
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// GnuTLS hands an ECDSA key only the hash of what it signs, but the
// outside signer must see the whole TLS 1.3 verify structure. The
// structure is rebuilt from the handshake messages seen so far, checked
// against the hash GnuTLS computed, and then goes out whole.
int record_handshake(gnutls_session_t session, unsigned int htype, unsigned when,
                     unsigned int incoming, const gnutls_datum_t* msg) {
    (void)when;
    (void)incoming;
    auto* tls = static_cast<TlsState*>(gnutls_session_get_ptr(session));
    // A change cipher spec is not a handshake message and does not count in the TLS transcript, so
    // adding it would spoil the hash.
    if(tls == nullptr || htype > 255 || htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC)
        return 0;
    // The hook gets the message body alone, but the transcript hash also covers the header: one
    // type byte and a 24-bit big-endian length. A body of 300 bytes gives the length bytes 00 01
    // 2c.
    const unsigned char head[4] = {
        static_cast<unsigned char>(htype), static_cast<unsigned char>(msg->size >> 16),
        static_cast<unsigned char>(msg->size >> 8), static_cast<unsigned char>(msg->size)};
    tls->transcript.append(reinterpret_cast<const char*>(head), sizeof(head));
    tls->transcript.append(reinterpret_cast<const char*>(msg->data), msg->size);
    return 0;
}

// Builds what a TLS 1.3 client signs: 64 spaces, the context string, a zero byte and the
// transcript hash. With SHA-256 that is 64 + 34 + 32 = 130 bytes. Returns an empty string on
// failure, which the caller must check.
std::string verify_structure(TlsState* tls) {
    static const char kContext[] = "TLS 1.3, client CertificateVerify";
    // The transcript hash belongs to the negotiated cipher suite and may be SHA-384 even though
    // the signature itself uses SHA-256.
    const gnutls_digest_algorithm_t prf = gnutls_prf_hash_get(tls->session);
    unsigned char digest[64];
    const unsigned size = gnutls_hash_get_len(prf);
    if(size == 0 || size > sizeof(digest) ||
       gnutls_hash_fast(prf, tls->transcript.data(), tls->transcript.size(), digest) < 0)
        return {};
    std::string out(64, ' ');
    out.append(kContext, sizeof(kContext)); // with its terminating zero byte
    out.append(reinterpret_cast<const char*>(digest), size);
    return out;
}

// Signing callback for the external key. It rebuilds the structure, proves that its SHA-256 equals
// the hash GnuTLS wants signed, and then passes the structure to the hook. userdata is the
// TlsState, which therefore has to outlive the key.
int ext_sign_hash(gnutls_privkey_t key, gnutls_sign_algorithm_t algo, void* userdata,
                  unsigned int flags, const gnutls_datum_t* hash, gnutls_datum_t* signature) {
    (void)key;
    (void)flags;
    auto* tls = static_cast<TlsState*>(userdata);
    // Only a handshake's verify structure is signed; GnuTLS's own trial
    // signature at set-up comes before any session.
    if(tls->session == nullptr ||
       (algo != GNUTLS_SIGN_ECDSA_SECP256R1_SHA256 && algo != GNUTLS_SIGN_ECDSA_SHA256))
        return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    // Signing takes place while the verify message is being made, so the transcript ends just
    // before that message, as the protocol demands.
    const std::string input = verify_structure(tls);
    unsigned char check[32];
    if(input.empty() || hash->size != sizeof(check) ||
       gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), check) < 0 ||
       std::memcmp(check, hash->data, sizeof(check)) != 0) {
        MG_ERROR(("TLS verify structure does not match the handshake"));
        return GNUTLS_E_PK_SIGN_FAILED;
    }
    // A DER-encoded P-256 signature takes at most 72 bytes, so this leaves ample room; the hook is
    // told the capacity.
    unsigned char sig[160];
    size_t sig_len = 0;
    if(tls->sign_hook.sign(tls->sign_hook.context, MG_TLS_DIGEST_SHA256,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size(), sig,
                           sizeof(sig), &sig_len) != 0)
        return GNUTLS_E_PK_SIGN_FAILED;
    // GnuTLS releases the signature with its own allocator, so the local buffer must be copied
    // into gnutls_malloc memory.
    signature->data = static_cast<unsigned char*>(gnutls_malloc(sig_len));
    if(signature->data == nullptr)
        return GNUTLS_E_MEMORY_ERROR;
    std::memcpy(signature->data, sig, sig_len);
    signature->size = static_cast<unsigned int>(sig_len);
    return 0;
}

// Describes the external key to GnuTLS, which cannot inspect it: ECDSA, 256 bits, SHA-256
// signatures. The algorithms accepted here must stay the same as those in ext_sign_hash, or GnuTLS
// may pick one that the callback then refuses.
int ext_info(gnutls_privkey_t key, unsigned int flags, void* userdata) {
    (void)key;
    (void)userdata;
    if(flags & GNUTLS_PRIVKEY_INFO_PK_ALGO)
        return GNUTLS_PK_ECDSA;
    if(flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS)
        return 256;
    if(flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
        // The algorithm in question is packed into the flags value and has to be unpacked first.
        const auto algo = static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags));
        return (algo == GNUTLS_SIGN_ECDSA_SECP256R1_SHA256 || algo == GNUTLS_SIGN_ECDSA_SHA256) ? 1
                                                                                                : 0;
    }
    // Tells GnuTLS that the question is not one this key can answer.
    return -1;
}

// Copes with a half-built state, since tls_setup can fail at any step. The session goes first
// because it refers to the credentials without owning them.
void tls_state_free(TlsState* tls) {
    if(tls->session != nullptr)
        gnutls_deinit(tls->session);
    if(tls->cred != nullptr)
        gnutls_certificate_free_credentials(tls->cred);
    // The credentials own the key and certificates they were given.
    delete tls;
}

// Loads the certificate chain and joins it to a key that signs through the hook. On success the
// credentials own the key and the certificates; on failure this function frees them itself, so the
// caller has just the credentials left to release.
int load_own_chain(TlsState* tls, const struct mg_tls_opts* opts) {
    const struct mg_tls_sign_hook* hook = opts->sign_hook;
    // The hook's struct is copied, but its context pointer is shared and must stay valid for the
    // life of the session.
    tls->sign_hook = *hook;
    tls->pcerts.resize(hook->cert_count);
    // Counts the certificates imported so far, so that the clean-up touches no entry that was not
    // initialised.
    size_t loaded = 0;
    int rc = 0;
    for(; loaded < hook->cert_count; ++loaded) {
        const struct mg_str& cert = hook->certs[loaded];
        gnutls_datum_t datum = {reinterpret_cast<unsigned char*>(cert.buf),
                                static_cast<unsigned int>(cert.len)};
        // PEM text starts with a dash ("-----BEGIN"), while a DER certificate starts with the byte
        // 0x30, so one byte tells them apart.
        const bool pem = cert.len > 0 && cert.buf[0] == '-';
        rc = gnutls_pcert_import_x509_raw(&tls->pcerts[loaded], &datum,
                                          pem ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER, 0);
        if(rc < 0)
            break;
    }
    if(rc >= 0)
        rc = gnutls_privkey_init(&tls->ext_key);
    // No function for signing raw data or for decryption is given, so signatures arrive at
    // ext_sign_hash as hashes. There is no release callback either: the key does not own tls.
    if(rc >= 0)
        rc = gnutls_privkey_import_ext4(tls->ext_key, tls, nullptr, ext_sign_hash, nullptr, nullptr,
                                        ext_info, 0);
    if(rc >= 0) {
        rc = gnutls_certificate_set_key(tls->cred, nullptr, 0, tls->pcerts.data(),
                                        static_cast<int>(loaded), tls->ext_key);
        if(rc >= 0)
            return 0;
    }
    // Not handed over: free what was made here.
    for(size_t i = 0; i < loaded; ++i)
        gnutls_pcert_deinit(&tls->pcerts[i]);
    if(tls->ext_key != nullptr)
        gnutls_privkey_deinit(tls->ext_key);
    // Cleared so that the state does not keep a pointer to a freed key.
    tls->ext_key = nullptr;
    return rc;
}

// Fills tls step by step and returns 0 or a negative GnuTLS error. On an error it leaves what was
// built in tls, and mg_tls_init frees it with tls_state_free.
int tls_setup(struct mg_connection* c, TlsState* tls, const struct mg_tls_opts* opts) {
    int rc = gnutls_certificate_allocate_credentials(&tls->cred);
    if(rc < 0)
        return rc;
    if(opts->ca.len > 0) {
        gnutls_datum_t ca = {reinterpret_cast<unsigned char*>(opts->ca.buf),
                             static_cast<unsigned int>(opts->ca.len)};
        // Returns the number of certificates loaded. Zero means the bundle held none and is turned
        // into an error, so that a useless bundle does not pass unnoticed.
        rc = gnutls_certificate_set_x509_trust_mem(tls->cred, &ca, GNUTLS_X509_FMT_PEM);
        if(rc <= 0)
            return rc < 0 ? rc : GNUTLS_E_NO_CERTIFICATE_FOUND;
        tls->verify = true;
    }
    if(opts->require_verification)
        tls->verify = true;
    // The order decides: this comes last and so overrides both a CA bundle and
    // require_verification for a client. The server branch below looks at require_verification
    // itself and not at this flag.
    if(opts->skip_verification)
        tls->verify = false;
    // A signing hook with certificates takes precedence over a certificate and key held in memory.
    if(opts->sign_hook != nullptr && opts->sign_hook->cert_count > 0) {
        rc = load_own_chain(tls, opts);
        if(rc < 0)
            return rc;
    } else if(opts->cert.len > 0 && opts->key.len > 0) {
        gnutls_datum_t cert = {reinterpret_cast<unsigned char*>(opts->cert.buf),
                               static_cast<unsigned int>(opts->cert.len)};
        gnutls_datum_t key = {reinterpret_cast<unsigned char*>(opts->key.buf),
                              static_cast<unsigned int>(opts->key.len)};
        rc = gnutls_certificate_set_x509_key_mem(tls->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
        if(rc < 0)
            return rc;
    }
    // Created after the own chain is loaded, so a null session tells ext_sign_hash that set-up is
    // still going on. GNUTLS_NONBLOCK fits a socket that may have no data ready.
    rc = gnutls_init(&tls->session,
                     (c->is_client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NONBLOCK);
    if(rc < 0)
        return rc;
    // The strict form first removes all protocol versions and then adds TLS 1.3 back, leaving the
    // other defaults alone.
    const char* priority = opts->tls13_only ? "NORMAL:-VERS-ALL:+VERS-TLS1.3" : "NORMAL";
    rc = gnutls_priority_set_direct(tls->session, priority, nullptr);
    if(rc < 0)
        return rc;
    rc = gnutls_credentials_set(tls->session, GNUTLS_CRD_CERTIFICATE, tls->cred);
    if(rc < 0)
        return rc;
    // The whole string is offered as one protocol name; it is not split at commas.
    if(opts->alpn != nullptr && opts->alpn[0] != '\0') {
        gnutls_datum_t proto = {reinterpret_cast<unsigned char*>(const_cast<char*>(opts->alpn)),
                                static_cast<unsigned int>(std::strlen(opts->alpn))};
        rc = gnutls_alpn_set_protocols(tls->session, &proto, 1, 0);
        if(rc < 0)
            return rc;
    }
    if(c->is_client) {
        tls->name.assign(opts->name.buf != nullptr ? opts->name.buf : "", opts->name.len);
        // Names go into the server name indication; IP literals may not.
        if(!tls->name.empty() && !is_ip_literal(tls->name)) {
            rc = gnutls_server_name_set(tls->session, GNUTLS_NAME_DNS, tls->name.data(),
                                        tls->name.size());
            if(rc < 0)
                return rc;
        }
        // With an empty name the certificate chain is checked but no host name is compared.
        if(tls->verify)
            gnutls_session_set_verify_cert(tls->session,
                                           tls->name.empty() ? nullptr : tls->name.c_str(), 0);
    } else if(opts->require_verification) {
        // A client without a certificate fails the handshake. There is no host name to compare for
        // a client, hence the null.
        gnutls_certificate_server_set_request(tls->session, GNUTLS_CERT_REQUIRE);
        gnutls_session_set_verify_cert(tls->session, nullptr, 0);
    }
    // sign is set only if load_own_chain ran. The recorder must be in place before the first
    // handshake message, since one missing message changes the transcript hash.
    if(tls->sign_hook.sign != nullptr) {
        gnutls_session_set_ptr(tls->session, tls);
        gnutls_handshake_set_hook_function(tls->session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST,
                                           record_handshake);
    }
    // The callbacks get the connection and find the state through c->tls, so c must stay at the
    // same address and c->tls must be set before any handshake step.
    gnutls_transport_set_ptr(tls->session, c);
    gnutls_transport_set_push_function(tls->session, tls_push);
    gnutls_transport_set_pull_function(tls->session, tls_pull);
    return 0;
}

} // namespace

extern "C" {

// Replaces TLS state left from earlier use. A set-up error is reported through mg_error, with the
// new state already freed and c->tls null.
void mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts) {
    mg_tls_free(c);
    auto* tls = new TlsState();
    c->tls = tls;
    const int rc = tls_setup(c, tls, opts);
    if(rc < 0) {
        // Cleared before the error event, so that a handler does not find freed state on the
        // connection.
        c->tls = nullptr;
        tls_state_free(tls);
        mg_error(c, "TLS setup: %s", gnutls_strerror(rc));
        return;
    }
    c->is_tls = 1;
    c->is_tls_hs = 1;
    // A client that is connected already says hello now.
    if(c->is_client && !c->is_connecting && c->sock >= 0)
        mg_tls_handshake(c);
}

// May be called repeatedly or on a connection without TLS; the null check makes that a no-op.
void mg_tls_free(struct mg_connection* c) {
    auto* tls = static_cast<TlsState*>(c->tls);
    if(tls == nullptr)
        return;
    c->tls = nullptr;
    tls_state_free(tls);
}

} // extern "C"

// Takes the handshake as far as the socket allows and returns. It is meant to be called again when
// the socket is ready, and does nothing once the handshake is over.
void mg_tls_handshake(struct mg_connection* c) {
    auto* tls = static_cast<TlsState*>(c->tls);
    if(tls == nullptr || !c->is_tls_hs)
        return;
    const int rc = gnutls_handshake(tls->session);
    if(rc == GNUTLS_E_SUCCESS) {
        // Cleared before the event, so that a handler already sees the connection as established.
        c->is_tls_hs = 0;
        MG_DEBUG(("%lu TLS handshake done", c->id));
        mg_call(c, MG_EV_TLS_HS, nullptr);
        return;
    }
    if(rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED)
        return;
    if(rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        // The general error text does not say what was wrong with the certificate; the status
        // bits, printed as text, do.
        const unsigned status = gnutls_session_get_verify_cert_status(tls->session);
        gnutls_datum_t text = {nullptr, 0};
        gnutls_certificate_verification_status_print(
            status, gnutls_certificate_type_get(tls->session), &text, 0);
        mg_error(c, "TLS handshake: %s",
                 text.data != nullptr ? reinterpret_cast<char*>(text.data) : gnutls_strerror(rc));
        gnutls_free(text.data);
        return;
    }
    // Errors that are not fatal, such as a warning alert, leave the handshake open for the next
    // call.
    if(gnutls_error_is_fatal(rc) == 0)
        return;
    mg_error(c, "TLS handshake: %s", gnutls_strerror(rc));
}

// Tells the event loop whether to wait until the socket is writable. During the handshake GnuTLS
// knows which direction it stopped in, 1 meaning a write; later, an unfinished record is the
// reason.
bool mg_tls_wants_write(struct mg_connection* c) {
    auto* tls = static_cast<TlsState*>(c->tls);
    if(tls == nullptr)
        return false;
    if(c->is_tls_hs)
        return gnutls_record_get_direction(tls->session) == 1;
    return tls->send_retry > 0;
}

// A record is decrypted as a whole, so bytes may wait inside GnuTLS while the socket has nothing
// to read. Polling the socket alone would leave them there until more data came.
bool mg_tls_pending(struct mg_connection* c) {
    auto* tls = static_cast<TlsState*>(c->tls);
    return tls != nullptr && !c->is_tls_hs && gnutls_record_check_pending(tls->session) > 0;
}

// Returns the number of bytes read, 0 at the end of the stream, or a negative MG_IO code.
long mg_tls_recv(struct mg_connection* c, void* buf, size_t len) {
    auto* tls = static_cast<TlsState*>(c->tls);
    if(tls == nullptr)
        return MG_IO_ERR;
    const ssize_t n = gnutls_record_recv(tls->session, buf, len);
    if(n >= 0)
        return static_cast<long>(n);
    // A peer's request to renegotiate is not acted on and counts as having no data yet.
    if(n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_REHANDSHAKE)
        return MG_IO_WAIT;
    // A peer that closes without its alert is a plain end of stream here.
    if(n == GNUTLS_E_PREMATURE_TERMINATION)
        return 0;
    MG_DEBUG(("%lu TLS recv: %s", c->id, gnutls_strerror(static_cast<int>(n))));
    return n == GNUTLS_E_PULL_ERROR && errno == ECONNRESET ? MG_IO_RESET : MG_IO_ERR;
}

// Returns how many bytes were accepted, which may be fewer than len because one call sends at most
// one record; the caller sends the rest later. After MG_IO_WAIT the same bytes must be offered
// again at the front of buf.
long mg_tls_send(struct mg_connection* c, const void* buf, size_t len) {
    auto* tls = static_cast<TlsState*>(c->tls);
    if(tls == nullptr)
        return MG_IO_ERR;
    // GnuTLS has already encrypted the blocked record and expects the same length again. If 1000
    // bytes blocked and the caller now offers 1500, 1000 are passed and reported, so the other 500
    // are not taken as sent.
    if(tls->send_retry > 0 && tls->send_retry <= len)
        len = tls->send_retry;
    const ssize_t n = gnutls_record_send(tls->session, buf, len);
    if(n >= 0) {
        tls->send_retry = 0;
        return static_cast<long>(n);
    }
    if(n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        tls->send_retry = len;
        return MG_IO_WAIT;
    }
    return MG_IO_ERR;
}

void mg_sha256(uint8_t dst[32], const uint8_t* data, size_t datasz) {
    gnutls_hash_fast(GNUTLS_DIG_SHA256, data, datasz, dst);
}

void mg_hmac_sha256(uint8_t dst[32], uint8_t* key, size_t keysz, uint8_t* data, size_t datasz) {
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key, keysz, data, datasz, dst);
}

namespace {

// Picks the cipher by key length in bytes: 32 or 16. Other lengths, 24 included, make both callers
// return -1.
gnutls_cipher_algorithm_t gcm_algorithm(size_t key_len) {
    return key_len == 32 ? GNUTLS_CIPHER_AES_256_GCM
                         : (key_len == 16 ? GNUTLS_CIPHER_AES_128_GCM : GNUTLS_CIPHER_UNKNOWN);
}

} // namespace

// Encrypts in one call and returns 0 or -1. The output is as long as the input, with the tag
// stored separately. An IV must not be used twice with the same key, as GCM loses its protection
// then.
int mg_aes_gcm_encrypt(unsigned char* output, const unsigned char* input, size_t input_length,
                       const unsigned char* key, const size_t key_len, const unsigned char* iv,
                       const size_t iv_len, unsigned char* aead, size_t aead_len,
                       unsigned char* tag, const size_t tag_len) {
    const gnutls_cipher_algorithm_t algorithm = gcm_algorithm(key_len);
    if(algorithm == GNUTLS_CIPHER_UNKNOWN)
        return -1;
    gnutls_cipher_hd_t handle = nullptr;
    gnutls_datum_t k = {const_cast<unsigned char*>(key), static_cast<unsigned>(key_len)};
    gnutls_datum_t v = {const_cast<unsigned char*>(iv), static_cast<unsigned>(iv_len)};
    if(gnutls_cipher_init(&handle, algorithm, &k, &v) < 0)
        return -1;
    int rc = 0;
    // The additional data is authenticated but not encrypted, and GCM needs it before the first
    // byte of the message.
    if(aead_len > 0 && gnutls_cipher_add_auth(handle, aead, aead_len) < 0)
        rc = -1;
    if(rc == 0 && input_length > 0 &&
       gnutls_cipher_encrypt2(handle, input, input_length, output, input_length) < 0)
        rc = -1;
    // The tag covers all that was fed in, so it can be taken only after the encryption; with empty
    // input it covers the additional data alone.
    if(rc == 0 && gnutls_cipher_tag(handle, tag, tag_len) < 0)
        rc = -1;
    gnutls_cipher_deinit(handle);
    return rc;
}

// Returns 0 only if the tag matches. The plaintext is written before the tag is compared, so the
// caller must discard output on -1. There is no parameter for additional data, so a message
// encrypted with some does not verify here.
int mg_aes_gcm_decrypt(unsigned char* output, const unsigned char* input, size_t input_length,
                       const unsigned char* key, const size_t key_len, const unsigned char* iv,
                       const size_t iv_len, const unsigned char* tag, const size_t tag_len) {
    const gnutls_cipher_algorithm_t algorithm = gcm_algorithm(key_len);
    // The tag may be shortened but not longer than the 16 bytes GCM produces, which is also the
    // size of the local buffer. An empty tag would match anything and is refused.
    if(algorithm == GNUTLS_CIPHER_UNKNOWN || tag_len == 0 || tag_len > 16)
        return -1;
    gnutls_cipher_hd_t handle = nullptr;
    gnutls_datum_t k = {const_cast<unsigned char*>(key), static_cast<unsigned>(key_len)};
    gnutls_datum_t v = {const_cast<unsigned char*>(iv), static_cast<unsigned>(iv_len)};
    if(gnutls_cipher_init(&handle, algorithm, &k, &v) < 0)
        return -1;
    int rc = 0;
    if(input_length > 0 &&
       gnutls_cipher_decrypt2(handle, input, input_length, output, input_length) < 0)
        rc = -1;
    unsigned char computed[16];
    if(rc == 0 && gnutls_cipher_tag(handle, computed, tag_len) < 0)
        rc = -1;
    gnutls_cipher_deinit(handle);
    // Compared in constant time: a forged tag learns nothing from the timing.
    unsigned char diff = 0;
    for(size_t i = 0; i < tag_len; ++i)
        diff |= static_cast<unsigned char>(computed[i] ^ tag[i]);
    return rc == 0 && diff == 0 ? 0 : -1;
}
