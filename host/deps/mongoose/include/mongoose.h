/**
 * @file mongoose.h
 * Stand-in for the web library: the subset of its interface the network
 * services use (manager, poll loop, TCP and UDP connections, timers,
 * wake-ups, HTTP server, WebSockets, SNTP, JSON getters, base64), with the
 * library's names, over kernel sockets.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#ifdef __cplusplus
extern "C" {
#endif

#define MG_MAX_HTTP_HEADERS 30
/** A connection's receive buffer never grows past this (the device's heap is small). */
#define MG_MAX_RECV_SIZE (256UL * 1024UL)
#define MG_IO_SIZE 2048
/** Connection user area: the routes keep five pointer-size words there. */
#define MG_DATA_SIZE (8 * sizeof(void*))

struct mg_str {
    char* buf;
    size_t len;
};

struct mg_str mg_str(const char* text);
struct mg_str mg_str_n(const char* text, size_t len);
int mg_strcmp(const struct mg_str a, const struct mg_str b);
int mg_strcasecmp(const struct mg_str a, const struct mg_str b);
bool mg_match(struct mg_str str, struct mg_str pattern, struct mg_str* caps);

struct mg_addr {
    uint8_t ip[16]; /**< IPv4 in the first four bytes, network order */
    uint16_t port;  /**< network order */
    uint8_t scope_id;
    bool is_ip6;
};

bool mg_aton(struct mg_str str, struct mg_addr* addr);

struct mg_iobuf {
    unsigned char* buf;
    size_t size;
    size_t len;
    size_t align;
};

size_t mg_iobuf_add(struct mg_iobuf* io, size_t offset, const void* data, size_t len);
size_t mg_iobuf_del(struct mg_iobuf* io, size_t offset, size_t len);
void mg_iobuf_free(struct mg_iobuf* io);

enum {
    MG_EV_ERROR,
    MG_EV_OPEN,
    MG_EV_POLL,
    MG_EV_RESOLVE,
    MG_EV_CONNECT,
    MG_EV_ACCEPT,
    MG_EV_TLS_HS,
    MG_EV_READ,
    MG_EV_WRITE,
    MG_EV_CLOSE,
    MG_EV_HTTP_HDRS,
    MG_EV_HTTP_MSG,
    MG_EV_WS_OPEN,
    MG_EV_WS_MSG,
    MG_EV_WS_CTL,
    MG_EV_MQTT_CMD,
    MG_EV_MQTT_MSG,
    MG_EV_MQTT_OPEN,
    MG_EV_SNTP_TIME,
    MG_EV_WAKEUP,
    MG_EV_USER,
};

struct mg_connection;
struct mg_mgr;
typedef void (*mg_event_handler_t)(struct mg_connection*, int ev, void* ev_data);

struct mg_timer {
    unsigned long id;
    uint64_t period_ms;
    uint64_t expire;
    unsigned flags;
    void (*fn)(void*);
    void* arg;
    struct mg_timer* next;
};

#define MG_TIMER_ONCE 0
#define MG_TIMER_REPEAT 1
#define MG_TIMER_RUN_NOW 2
#define MG_TIMER_CALLED 4
#define MG_TIMER_AUTODELETE 8

void mg_timer_init(struct mg_timer** head, struct mg_timer* timer, uint64_t ms, unsigned flags,
                   void (*fn)(void*), void* arg);
void mg_timer_free(struct mg_timer** head, struct mg_timer* timer);
struct mg_timer* mg_timer_add(struct mg_mgr* mgr, uint64_t ms, unsigned flags, void (*fn)(void*),
                              void* arg);

struct mg_connection {
    struct mg_connection* next;
    struct mg_mgr* mgr;
    struct mg_addr loc;
    struct mg_addr rem;
    void* fd;
    unsigned long id;
    struct mg_iobuf recv;
    struct mg_iobuf send;
    mg_event_handler_t fn;
    void* fn_data;
    mg_event_handler_t pfn; /**< protocol handler; NULL detaches it */
    void* pfn_data;
    char data[MG_DATA_SIZE];
    void* tls;
    unsigned is_listening : 1;
    unsigned is_client : 1;
    unsigned is_accepted : 1;
    unsigned is_resolving : 1;
    unsigned is_connecting : 1;
    unsigned is_tls : 1;
    unsigned is_tls_hs : 1; /**< TLS handshake still running */
    unsigned is_udp : 1;
    unsigned is_websocket : 1;
    unsigned is_hexdumping : 1;
    unsigned is_draining : 1; /**< close once the send buffer is empty */
    unsigned is_closing : 1;  /**< close at the next poll */
    unsigned is_full : 1;
    unsigned is_resp : 1;
    unsigned is_readable : 1;
    unsigned is_writable : 1;
    /* stand-in state */
    unsigned http_head_seen : 1;
    int sock;
    unsigned char sntp_transmit[8]; /**< transmit time of the last SNTP request */
    uint64_t drain_since;
    void* serve_state;
};

struct mg_mgr {
    struct mg_connection* conns;
    unsigned long nextid;
    void* userdata;
    struct mg_timer* timers;
    int pipe[2];        /**< wake-up channel, -1 until mg_wakeup_init */
    void* wakeup_queue; /**< stand-in's queue of posted wake-ups */
    unsigned long timerid;
};

void mg_mgr_init(struct mg_mgr* mgr);
void mg_mgr_free(struct mg_mgr* mgr);
/** Waits up to ms for socket activity, then runs events and due timers once. */
void mg_mgr_poll(struct mg_mgr* mgr, int ms);
bool mg_wakeup_init(struct mg_mgr* mgr);
/** Posts data to connection id from any thread; never blocks; dropped later when the id is gone. */
bool mg_wakeup(struct mg_mgr* mgr, unsigned long id, const void* data, size_t len);

struct mg_connection* mg_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                void* fn_data);
struct mg_connection* mg_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                 void* fn_data);
bool mg_send(struct mg_connection* c, const void* data, size_t len);
size_t mg_printf(struct mg_connection* c, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
size_t mg_vprintf(struct mg_connection* c, const char* fmt, va_list* ap);
void mg_close_conn(struct mg_connection* c);
void mg_call(struct mg_connection* c, int ev, void* ev_data);
void mg_error(struct mg_connection* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/* HTTP */
struct mg_http_header {
    struct mg_str name;
    struct mg_str value;
};

struct mg_http_message {
    struct mg_str method, uri, query, proto;
    struct mg_http_header headers[MG_MAX_HTTP_HEADERS];
    struct mg_str body;
    struct mg_str head;
    struct mg_str message;
};

struct mg_http_serve_opts {
    const char* root_dir;
    const char* ssi_pattern;
    const char* extra_headers;
    const char* mime_types;
    const char* page404;
    struct mg_fs* fs;
};

struct mg_connection* mg_http_listen(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                     void* fn_data);
/** Parses a request or response head: its length, 0 when incomplete, -1 when malformed. */
int mg_http_parse(const char* s, size_t len, struct mg_http_message* hm);
struct mg_str* mg_http_get_header(struct mg_http_message* hm, const char* name);
struct mg_str mg_http_var(struct mg_str buf, struct mg_str name);
/** Decoded query variable: its length; 0 empty, -1 missing, -2/-3 no room (counts as missing). */
int mg_http_get_var(const struct mg_str* buf, const char* name, char* dst, size_t dst_len);
int mg_url_decode(const char* s, size_t n, char* to, size_t to_len, int form);
int mg_http_status(const struct mg_http_message* hm);
void mg_http_reply(struct mg_connection* c, int status_code, const char* headers, const char* fmt,
                   ...) __attribute__((format(printf, 4, 5)));
void mg_http_serve_file(struct mg_connection* c, struct mg_http_message* hm, const char* path,
                        const struct mg_http_serve_opts* opts);
void mg_http_serve_dir(struct mg_connection* c, struct mg_http_message* hm,
                       const struct mg_http_serve_opts* opts);
bool mg_path_is_sane(const struct mg_str path);

/** Client: connects and parses the response head (HTTP_HDRS) and message (HTTP_MSG). */
struct mg_connection* mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                      void* fn_data);

/* URLs */
struct mg_str mg_url_host(const char* url);
struct mg_str mg_url_user(const char* url);
/** Path and query (or "/"), pointing into url. */
const char* mg_url_uri(const char* url);
/** The port given, else the scheme's; host byte order. */
unsigned short mg_url_port(const char* url);
int mg_url_is_ssl(const char* url);

/* TLS */
enum { MG_TLS_DIGEST_SHA256 = 1 };

/** An own certificate chain whose private key never enters the process: the
 * whole signature input (for TLS 1.3 the verify structure, unhashed) goes to
 * sign, which writes a DER signature and returns 0, else non-zero. */
struct mg_tls_sign_hook {
    const struct mg_str* certs; /**< DER or PEM, leaf first */
    size_t cert_count;
    int (*sign)(void* context, int digest, const unsigned char* data, size_t len,
                unsigned char* sig, size_t sig_size, size_t* sig_len);
    void* context;
};

struct mg_tls_opts {
    struct mg_str ca;   /**< PEM bundle the peer must chain to; empty: not checked */
    struct mg_str cert; /**< own certificate (PEM) */
    struct mg_str key;  /**< its key (PEM) */
    struct mg_str name; /**< server name: SNI (not for IP literals) and host check */
    int skip_verification;
    /* profile of this build */
    int tls13_only;
    int require_verification; /**< check the peer even with no CA loaded (then it fails) */
    const char* alpn;         /**< one protocol name, or NULL */
    const struct mg_tls_sign_hook* sign_hook;
};

/** Starts TLS on the connection (a client at or after CONNECT, a server at ACCEPT);
 * data queued meanwhile goes out once the handshake (TLS_HS) is done. */
void mg_tls_init(struct mg_connection* c, const struct mg_tls_opts* opts);
void mg_tls_free(struct mg_connection* c);

/* WebSockets */
#define WEBSOCKET_OP_CONTINUE 0
#define WEBSOCKET_OP_TEXT 1
#define WEBSOCKET_OP_BINARY 2
#define WEBSOCKET_OP_CLOSE 8
#define WEBSOCKET_OP_PING 9
#define WEBSOCKET_OP_PONG 10

struct mg_ws_message {
    struct mg_str data;
    uint8_t flags; /**< FIN bit and opcode of the frame */
};

void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...);
size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op);

/* SNTP */
struct mg_connection* mg_sntp_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn,
                                      void* fn_data);
void mg_sntp_request(struct mg_connection* c);
/** Milliseconds since the epoch from a server reply, or -1 when it is not a usable answer. */
int64_t mg_sntp_parse(const unsigned char* buf, size_t len);

/* MQTT 3.1.1 and 5 client */
#define MQTT_CMD_CONNECT 1
#define MQTT_CMD_CONNACK 2
#define MQTT_CMD_PUBLISH 3
#define MQTT_CMD_PUBACK 4
#define MQTT_CMD_PUBREC 5
#define MQTT_CMD_PUBREL 6
#define MQTT_CMD_PUBCOMP 7
#define MQTT_CMD_SUBSCRIBE 8
#define MQTT_CMD_SUBACK 9
#define MQTT_CMD_UNSUBSCRIBE 10
#define MQTT_CMD_UNSUBACK 11
#define MQTT_CMD_PINGREQ 12
#define MQTT_CMD_PINGRESP 13
#define MQTT_CMD_DISCONNECT 14
#define MQTT_CMD_AUTH 15

#define MQTT_PROP_PAYLOAD_FORMAT_INDICATOR 0x01
#define MQTT_PROP_MESSAGE_EXPIRY_INTERVAL 0x02
#define MQTT_PROP_CONTENT_TYPE 0x03
#define MQTT_PROP_RESPONSE_TOPIC 0x08
#define MQTT_PROP_CORRELATION_DATA 0x09
#define MQTT_PROP_SUBSCRIPTION_IDENTIFIER 0x0B
#define MQTT_PROP_SESSION_EXPIRY_INTERVAL 0x11
#define MQTT_PROP_ASSIGNED_CLIENT_IDENTIFIER 0x12
#define MQTT_PROP_SERVER_KEEP_ALIVE 0x13
#define MQTT_PROP_AUTHENTICATION_METHOD 0x15
#define MQTT_PROP_AUTHENTICATION_DATA 0x16
#define MQTT_PROP_REQUEST_PROBLEM_INFORMATION 0x17
#define MQTT_PROP_WILL_DELAY_INTERVAL 0x18
#define MQTT_PROP_REQUEST_RESPONSE_INFORMATION 0x19
#define MQTT_PROP_RESPONSE_INFORMATION 0x1A
#define MQTT_PROP_SERVER_REFERENCE 0x1C
#define MQTT_PROP_REASON_STRING 0x1F
#define MQTT_PROP_RECEIVE_MAXIMUM 0x21
#define MQTT_PROP_TOPIC_ALIAS_MAXIMUM 0x22
#define MQTT_PROP_TOPIC_ALIAS 0x23
#define MQTT_PROP_MAXIMUM_QOS 0x24
#define MQTT_PROP_RETAIN_AVAILABLE 0x25
#define MQTT_PROP_USER_PROPERTY 0x26
#define MQTT_PROP_MAXIMUM_PACKET_SIZE 0x27
#define MQTT_PROP_WILDCARD_SUBSCRIPTION_AVAILABLE 0x28
#define MQTT_PROP_SUBSCRIPTION_IDENTIFIER_AVAILABLE 0x29
#define MQTT_PROP_SHARED_SUBSCRIPTION_AVAILABLE 0x2A

enum {
    MQTT_PROP_TYPE_BYTE,
    MQTT_PROP_TYPE_STRING,
    MQTT_PROP_TYPE_STRING_PAIR,
    MQTT_PROP_TYPE_BINARY_DATA,
    MQTT_PROP_TYPE_VARIABLE_INT,
    MQTT_PROP_TYPE_INT,
    MQTT_PROP_TYPE_SHORT
};

enum { MQTT_OK, MQTT_INCOMPLETE, MQTT_MALFORMED };

struct mg_mqtt_prop {
    uint8_t id;        /**< MQTT_PROP_* */
    uint32_t iv;       /**< value of the integer types */
    struct mg_str key; /**< name of a user property */
    struct mg_str val; /**< value of the string and binary types */
};

struct mg_mqtt_opts {
    struct mg_str user;
    struct mg_str pass;
    struct mg_str client_id;
    struct mg_str topic;
    struct mg_str message;
    uint8_t qos;
    uint8_t version; /**< 4 (3.1.1, the default) or 5 */
    uint16_t keepalive;
    uint16_t retransmit_id;
    bool retain;
    bool clean;
    struct mg_mqtt_prop* props;
    size_t num_props;
    struct mg_mqtt_prop* will_props;
    size_t num_will_props;
};

struct mg_mqtt_message {
    struct mg_str topic;
    struct mg_str data;
    struct mg_str dgram; /**< the whole packet */
    uint16_t id;
    uint8_t cmd;
    uint8_t qos;
    uint8_t ack;        /**< CONNACK reason */
    size_t props_start; /**< offset of the properties in dgram */
    size_t props_size;
};

/**
 * Connects and sends CONNECT with opts (may be NULL). MG_EV_MQTT_OPEN
 * carries the CONNACK reason (int*); a non-zero one closes the connection
 * after the event. Every packet comes as MG_EV_MQTT_CMD, a PUBLISH also as
 * MG_EV_MQTT_MSG; acknowledgements of QoS 1 and 2 both ways are sent here.
 */
struct mg_connection* mg_mqtt_connect(struct mg_mgr* mgr, const char* url,
                                      const struct mg_mqtt_opts* opts, mg_event_handler_t fn,
                                      void* fn_data);
void mg_mqtt_login(struct mg_connection* c, const struct mg_mqtt_opts* opts);
/** Returns the packet id (0 for QoS 0). */
uint16_t mg_mqtt_pub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
void mg_mqtt_sub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
void mg_mqtt_ping(struct mg_connection* c);
void mg_mqtt_pong(struct mg_connection* c);
void mg_mqtt_send_header(struct mg_connection* c, uint8_t cmd, uint8_t flags, uint32_t len);
/** Parses one packet of buf; version 5 reads properties. MQTT_OK, MQTT_INCOMPLETE or
 * MQTT_MALFORMED. */
int mg_mqtt_parse(const uint8_t* buf, size_t len, uint8_t version, struct mg_mqtt_message* m);
/** Reads the property at ofs (0 for the first); the next offset, 0 when none is left. */
size_t mg_mqtt_next_prop(struct mg_mqtt_message* msg, struct mg_mqtt_prop* prop, size_t ofs);

/* File-system table */
enum { MG_FS_READ = 1, MG_FS_WRITE = 2, MG_FS_DIR = 4 };

struct mg_fs {
    int (*st)(const char* path, size_t* size, time_t* mtime);
    void (*ls)(const char* path, void (*fn)(const char*, void*), void* userdata);
    void* (*op)(const char* path, int flags);
    void (*cl)(void* fd);
    size_t (*rd)(void* fd, void* buf, size_t len);
    size_t (*wr)(void* fd, const void* buf, size_t len);
    size_t (*sk)(void* fd, size_t offset);
    bool (*mv)(const char* from, const char* to);
    bool (*rm)(const char* path);
    bool (*mkd)(const char* path);
};

/* JSON getters */
enum { MG_JSON_TOO_DEEP = -1, MG_JSON_INVALID = -2, MG_JSON_NOT_FOUND = -3 };
int mg_json_get(struct mg_str json, const char* path, int* toklen);
struct mg_str mg_json_get_tok(struct mg_str json, const char* path);
bool mg_json_get_num(struct mg_str json, const char* path, double* v);
bool mg_json_get_bool(struct mg_str json, const char* path, bool* v);
long mg_json_get_long(struct mg_str json, const char* path, long dflt);
/** Allocated (mg_free) unescaped string, or NULL. */
char* mg_json_get_str(struct mg_str json, const char* path);
size_t mg_json_next(struct mg_str obj, size_t ofs, struct mg_str* key, struct mg_str* val);

/* base64 */
size_t mg_base64_update(unsigned char ch, char* to, size_t n);
size_t mg_base64_final(char* to, size_t n);
size_t mg_base64_encode(const unsigned char* p, size_t n, char* to, size_t dl);
size_t mg_base64_decode(const char* src, size_t n, char* dst, size_t dl);

/* Hashes and ciphers of the library's own TLS (here over GnuTLS). */
void mg_sha256(uint8_t dst[32], const uint8_t* data, size_t datasz);
void mg_hmac_sha256(uint8_t dst[32], uint8_t* key, size_t keysz, uint8_t* data, size_t datasz);
/** AES-GCM (key of 16 or 32 bytes); 0 when done. */
int mg_aes_gcm_encrypt(unsigned char* output, const unsigned char* input, size_t input_length,
                       const unsigned char* key, const size_t key_len, const unsigned char* iv,
                       const size_t iv_len, unsigned char* aead, size_t aead_len,
                       unsigned char* tag, const size_t tag_len);
/** As encrypt, but checks the tag: 0 only when it matches (output is then valid). */
int mg_aes_gcm_decrypt(unsigned char* output, const unsigned char* input, size_t input_length,
                       const unsigned char* key, const size_t key_len, const unsigned char* iv,
                       const size_t iv_len, const unsigned char* tag, const size_t tag_len);

/* Logging */
enum { MG_LL_NONE, MG_LL_ERROR, MG_LL_INFO, MG_LL_DEBUG, MG_LL_VERBOSE };
// Set by one service while others log: an atomic here, where the library's
// is a plain int written before any thread starts.
extern std::atomic<int> mg_log_level;
#define mg_log_set(level_) mg_log_level.store((level_), std::memory_order_relaxed)
#define MG_LOG(level, args)                                                                        \
    do {                                                                                           \
        if((level) <= mg_log_level.load(std::memory_order_relaxed)) {                              \
            mg_log_prefix((level), __FILE__, __LINE__, __func__);                                  \
            mg_log args;                                                                           \
        }                                                                                          \
    } while(0)
#define MG_ERROR(args) MG_LOG(MG_LL_ERROR, args)
#define MG_INFO(args) MG_LOG(MG_LL_INFO, args)
#define MG_DEBUG(args) MG_LOG(MG_LL_DEBUG, args)
#define MG_VERBOSE(args) MG_LOG(MG_LL_VERBOSE, args)

/* What the firmware's glue provides, as on the device. */
uint64_t mg_millis(void);
bool mg_random(void* buf, size_t len);
void mg_log_prefix(int ll, const char* file, int line, const char* fname);
void mg_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void* mg_calloc(size_t count, size_t size);
void mg_free(void* ptr);

#ifdef __cplusplus
}
#endif
