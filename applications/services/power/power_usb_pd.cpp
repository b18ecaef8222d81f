// USB PD sink. Everything that changes protocol state runs in the power
// thread (worker queue); the interrupt only moves messages, answers
// GoodCRC and posts events without waiting.
#include "power_usb_pd.h"

#include <atomic>
#include <cinttypes>
#include <cstring>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/semaphore.h"
#include "core/timer.h"
#include "mivo_hal_ucpd.h"
#include "power_usb_pd_message.h"

#define TAG "UsbPD"

namespace {

constexpr uint32_t kMessageQueueSize = 16;
constexpr uint32_t kCcPollMs = 500;
constexpr uint32_t kPpsKeepAliveMs = 10000;
// Longest a message may keep the transmitter; a transmission the PHY
// discards or drops without telling must not freeze the power thread.
constexpr uint32_t kTxIdleTimeoutMs = 50;
// Longest wait for the source's answer to a request, and after its Accept
// for the PS_RDY. A request sent meanwhile would be credited with the old
// one's answer, so a newer one waits; a lost message must not block it for
// good. Above the protocol's limits: the simulated board may run slowly.
constexpr uint32_t kRequestAnswerTimeoutMs = 1000;
constexpr uint32_t kPsRdyTimeoutMs = 2000;
constexpr size_t kBufferSize = 32;
constexpr uint8_t kNoMessageId = 0xFF;

constexpr uint32_t kRxIrqs = MivoHalUcpdIrqRxMsgEnd | MivoHalUcpdIrqRxOrderedSet |
                             MivoHalUcpdIrqRxHardReset | MivoHalUcpdIrqTxMsgSent |
                             MivoHalUcpdIrqTxIsEmpty | MivoHalUcpdIrqTxMsgDiscarded |
                             MivoHalUcpdIrqTxMsgAborted;

typedef enum : uint8_t {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

typedef enum : uint8_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
    PdEventIdAnswerTimeout = 8,
} PdEventId;

struct PdMessage {
    PdEventId event;
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t size;
            uint8_t data[kBufferSize];
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
};

uint32_t passive_current(uint8_t level) {
    if(level == PdCClineLevel1500ma)
        return 1500;
    if(level == PdCClineLevel3000ma)
        return 3000;
    return 500;
}

// Exactly one line with a level selects it; both (a debug accessory) or
// neither select none.
void cc_select(uint8_t cc1, uint8_t cc2, uint8_t* line, uint8_t* level) {
    if(cc1 != 0 && cc2 == 0) {
        *line = 1;
        *level = cc1;
    } else if(cc2 != 0 && cc1 == 0) {
        *line = 2;
        *level = cc2;
    } else {
        *line = 0;
        *level = 0;
    }
}

} // namespace

struct PowerUsbPd {
    Power* power;
    MivoMessageQueue* message_queue;
    MivoTimer* cc_poll_timer;
    MivoTimer* pps_keep_alive_timer;
    MivoTimer* answer_timer;
    MivoSemaphore* tx_idle_sem;
    MivoMutex* cap_mutex;
    PowerUsbPdCapability caps;
    uint8_t req_cap_id;
    uint32_t req_voltage;
    uint32_t req_current;
    uint8_t cc_line;
    uint8_t cc_line_level;
    std::atomic<uint8_t> cc_irq_last;
    uint8_t rx_msg[kBufferSize];
    std::atomic<uint8_t> rx_irq_ord_set;
    uint8_t tx_buf[kBufferSize];
    size_t tx_len;
    uint8_t tx_msg_id;
    std::atomic<uint8_t> src_rev_id;
    uint8_t rx_last_msg_id;
    uint8_t hrst_count;
    bool started;
    bool pps_keep_alive;
    bool rx_active;       /**< receiver on: messages taken */
    bool ps_rdy_expected; /**< an accepted request waits for PS_RDY */
    bool request_open;    /**< a request sent, its answer not yet taken */
    bool held;            /**< a request waits for the open one's answer */
    uint32_t held_voltage;
    uint32_t held_current;
    uint32_t answer_due; /**< tick the answer timer was armed for */
};

namespace {

bool post(PowerUsbPd* pd, const PdMessage& msg) {
    return mivo_message_queue_put(pd->message_queue, &msg, 0) == MivoStatusOk;
}

/* Interrupt context ---------------------------------------------------------- */

void send_good_crc_from_isr(PowerUsbPd* pd, const PdHeader& rx) {
    if(mivo_semaphore_acquire(pd->tx_idle_sem, 0) != MivoStatusOk)
        return;
    uint16_t header = pd_header_sink(PdControlGoodCrc, rx.revision, rx.message_id, 0);
    uint8_t buffer[2] = {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8)};
    mivo_hal_ucpd_transmit(MivoHalUcpdOrderedSetSop, buffer, sizeof(buffer));
}

void ucpd_isr(void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    uint32_t status = mivo_hal_ucpd_irq_status();

    // The transmitter first: an answer that came in meanwhile needs it for
    // its GoodCRC.
    if(status &
       (MivoHalUcpdIrqTxMsgSent | MivoHalUcpdIrqTxMsgDiscarded | MivoHalUcpdIrqTxMsgAborted)) {
        // A discarded or aborted message frees the transmitter as well.
        mivo_hal_ucpd_irq_clear(MivoHalUcpdIrqTxMsgSent | MivoHalUcpdIrqTxMsgDiscarded |
                                MivoHalUcpdIrqTxMsgAborted);
        mivo_semaphore_release(pd->tx_idle_sem);
    }

    if(status & MivoHalUcpdIrqTypeCEvent) {
        mivo_hal_ucpd_irq_clear(MivoHalUcpdIrqTypeCEvent);
        MivoHalUcpdCcLevel cc1, cc2;
        mivo_hal_ucpd_get_cc_levels(&cc1, &cc2);
        mivo_hal_ucpd_detectors_enable(false);
        uint8_t state = static_cast<uint8_t>(cc1 * 4 + cc2);
        if(state != pd->cc_irq_last.load()) {
            pd->cc_irq_last = state;
            PdMessage msg = {};
            msg.event = PdEventIdCCState;
            msg.cc_state.cc1 = cc1;
            msg.cc_state.cc2 = cc2;
            post(pd, msg);
        }
    }
    if(status & MivoHalUcpdIrqRxOrderedSet) {
        mivo_hal_ucpd_irq_clear(MivoHalUcpdIrqRxOrderedSet);
        pd->rx_irq_ord_set = mivo_hal_ucpd_rx_ordered_set();
    }
    if(status & MivoHalUcpdIrqRxMsgEnd) {
        mivo_hal_ucpd_irq_clear(MivoHalUcpdIrqRxMsgEnd | MivoHalUcpdIrqRxError);
        size_t size = mivo_hal_ucpd_rx_stop();
        PdMessage msg = {};
        if((status & MivoHalUcpdIrqRxError) || size < 2) {
            msg.event = PdEventIdRxError;
            post(pd, msg);
        } else {
            msg.event = PdEventIdRxDone;
            msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
            msg.rx_done.size = static_cast<uint8_t>(size);
            std::memcpy(msg.rx_done.data, pd->rx_msg, size);
            // GoodCRC only for a message the worker will see, and before
            // the worker can answer it with a message of its own.
            if(mivo_message_queue_get_space(pd->message_queue) > 0) {
                if(msg.rx_done.ord_set_type == MivoHalUcpdOrderedSetSop) {
                    PdHeader h = pd_header_decode(
                        static_cast<uint16_t>(pd->rx_msg[0] | (pd->rx_msg[1] << 8)));
                    if(pd_needs_good_crc(&h)) {
                        pd->src_rev_id = h.revision;
                        send_good_crc_from_isr(pd, h);
                    }
                }
                post(pd, msg);
            }
        }
        std::memset(pd->rx_msg, 0, sizeof(pd->rx_msg));
        mivo_hal_ucpd_rx_start(pd->rx_msg, sizeof(pd->rx_msg));
    }
    if(status & MivoHalUcpdIrqRxHardReset) {
        mivo_hal_ucpd_irq_clear(MivoHalUcpdIrqRxHardReset);
        PdMessage msg = {};
        msg.event = PdEventIdHrst;
        post(pd, msg);
    }
    if(status & (MivoHalUcpdIrqTxIsEmpty | MivoHalUcpdIrqHardResetSent)) {
        mivo_hal_ucpd_irq_clear(MivoHalUcpdIrqTxIsEmpty | MivoHalUcpdIrqHardResetSent);
    }
}

/* Timers (kernel timer task) -------------------------------------------------- */

void cc_poll_timer_callback(void* context) {
    PdMessage msg = {};
    msg.event = PdEventIdCCPoll;
    post(static_cast<PowerUsbPd*>(context), msg);
}

void pps_keep_alive_timer_callback(void* context) {
    PdMessage msg = {};
    msg.event = PdEventIdPpsKeepAlive;
    post(static_cast<PowerUsbPd*>(context), msg);
}

void answer_timer_callback(void* context) {
    PdMessage msg = {};
    msg.event = PdEventIdAnswerTimeout;
    post(static_cast<PowerUsbPd*>(context), msg);
}

/* Power thread ------------------------------------------------------------------ */

void ucpd_transmit(PowerUsbPd* pd, MivoHalUcpdOrderedSet ord_set) {
    mivo_check(ord_set == MivoHalUcpdOrderedSetSop);
    if(mivo_semaphore_acquire(pd->tx_idle_sem, kTxIdleTimeoutMs) != MivoStatusOk) {
        MIVO_LOG_W(TAG, "Tx timeout");
    }
    mivo_hal_ucpd_transmit(ord_set, pd->tx_buf, pd->tx_len);
}

void send_message(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
    uint16_t header = pd_header_sink(type, pd->src_rev_id, pd->tx_msg_id, count);
    pd->tx_buf[0] = static_cast<uint8_t>(header);
    pd->tx_buf[1] = static_cast<uint8_t>(header >> 8);
    for(uint8_t i = 0; i < count; i++) {
        for(uint8_t b = 0; b < 4; b++)
            pd->tx_buf[2 + i * 4 + b] = static_cast<uint8_t>(objects[i] >> (8 * b));
    }
    pd->tx_len = 2 + 4U * count;
    ucpd_transmit(pd, MivoHalUcpdOrderedSetSop);
}

void send_not_supported(PowerUsbPd* pd) {
    send_message(pd, pd->src_rev_id >= PD_REVISION_3_0 ? PdControlNotSupported : PdControlReject,
                 nullptr, 0);
}

void report(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    power_on_usb_pd_update(pd->power, voltage, current);
}

void answer_timer_start(PowerUsbPd* pd, uint32_t ms) {
    pd->answer_due = mivo_get_tick() + ms;
    mivo_check(mivo_timer_start(pd->answer_timer, ms) == MivoStatusOk);
}

// Whatever was asked of the source is void (reset, detach, new
// capabilities): nothing is awaited and nothing waits to be sent.
void negotiation_clear(PowerUsbPd* pd) {
    mivo_timer_stop(pd->answer_timer);
    pd->request_open = false;
    pd->ps_rdy_expected = false;
    pd->held = false;
}

void rx_enable(PowerUsbPd* pd) {
    pd->rx_active = true;
    mivo_hal_ucpd_rx_start(pd->rx_msg, sizeof(pd->rx_msg));
    mivo_hal_ucpd_irq_enable(kRxIrqs);
}

void rx_disable(PowerUsbPd* pd) {
    pd->rx_active = false;
    negotiation_clear(pd);
    mivo_hal_ucpd_irq_disable(kRxIrqs);
    mivo_hal_ucpd_rx_stop();
    mivo_hal_ucpd_rx_disable();
    // A message still on its way can no longer report its end: the
    // transmitter is free for whatever comes after the next attach.
    mivo_hal_ucpd_irq_clear(MivoHalUcpdIrqTxMsgSent | MivoHalUcpdIrqTxMsgDiscarded |
                            MivoHalUcpdIrqTxMsgAborted);
    if(mivo_semaphore_get_count(pd->tx_idle_sem) == 0)
        mivo_semaphore_release(pd->tx_idle_sem);
}

void caps_reset(PowerUsbPd* pd, uint32_t passive) {
    mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
    pd->caps.cc_line = pd->cc_line;
    pd->caps.passive_mode_current = passive;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    mivo_mutex_release(pd->cap_mutex);
}

void pps_keep_alive_stop(PowerUsbPd* pd) {
    mivo_timer_stop(pd->pps_keep_alive_timer);
    pd->pps_keep_alive = false;
}

void pd_cc_line_change(PowerUsbPd* pd) {
    uint32_t passive = 500;
    pd->tx_msg_id = 0;
    pd->rx_last_msg_id = kNoMessageId;
    negotiation_clear(pd);
    if(pd->cc_line != 0) {
        mivo_hal_ucpd_select_line(pd->cc_line);
        pd->src_rev_id = PD_REVISION_3_0;
        passive = passive_current(pd->cc_line_level);
    } else {
        rx_disable(pd);
    }
    caps_reset(pd, passive);
    report(pd, 5000, passive);
}

void pd_fallback(PowerUsbPd* pd) {
    rx_disable(pd);
    uint32_t passive = passive_current(pd->cc_line_level);
    caps_reset(pd, passive);
    report(pd, 5000, passive);
}

bool pd_send_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    if(pd->request_open) {
        // Sent once the open request is answered or its answer overdue;
        // the latest request wins.
        MIVO_LOG_I(TAG, "Request held until the source answers");
        pd->held = true;
        pd->held_voltage = voltage;
        pd->held_current = current;
        return true;
    }
    mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
    int index = pd_choose_capability(pd->caps.cap, pd->caps.cap_number, voltage, current);
    if(index < 0) {
        mivo_mutex_release(pd->cap_mutex);
        MIVO_LOG_W(TAG, "No capability for %" PRIu32 " mV %" PRIu32 " mA", voltage, current);
        return false;
    }
    const PowerPdCap cap = pd->caps.cap[index];
    mivo_mutex_release(pd->cap_mutex);

    if(current == 0)
        current = cap.current_max;
    pd->req_voltage = voltage;
    pd->req_current = current;
    pd->req_cap_id = cap.pdo_id;
    uint32_t rdo;
    if(cap.is_fixed) {
        MIVO_LOG_D(TAG, "Request fixed cap %u", cap.pdo_id);
        pps_keep_alive_stop(pd);
        rdo = pd_request_fixed(cap.pdo_id, current);
    } else {
        MIVO_LOG_D(TAG, "Request PPS cap %u", cap.pdo_id);
        rdo = pd_request_pps(cap.pdo_id, voltage, current);
    }
    send_message(pd, PdDataRequest, &rdo, 1);
    pd->request_open = true;
    pd->ps_rdy_expected = false;
    answer_timer_start(pd, kRequestAnswerTimeoutMs);
    if(!cap.is_fixed) {
        mivo_check(mivo_timer_start(pd->pps_keep_alive_timer, kPpsKeepAliveMs) == MivoStatusOk);
    }
    return true;
}

// The open request is answered (or given up): a held one goes now.
void request_done(PowerUsbPd* pd) {
    mivo_timer_stop(pd->answer_timer);
    pd->request_open = false;
    pd->ps_rdy_expected = false;
    if(pd->held) {
        pd->held = false;
        pd_send_request(pd, pd->held_voltage, pd->held_current);
    }
}

void pd_reset_source(PowerUsbPd* pd) {
    MivoHalUcpdCcLevel cc1, cc2;
    mivo_hal_ucpd_get_cc_levels(&cc1, &cc2);
    pd->cc_irq_last = static_cast<uint8_t>(cc1 * 4 + cc2);
    cc_select(cc1, cc2, &pd->cc_line, &pd->cc_line_level);
    pd_cc_line_change(pd);
    if(pd->cc_line != 0) {
        // A source that was attached before restarts its negotiation.
        mivo_hal_ucpd_send_hard_reset();
        rx_enable(pd);
    }
}

void handle_start(PowerUsbPd* pd) {
    mivo_check(!pd->started);
    const MivoHalUcpdConfig config = {13, 14, 9, 1};
    mivo_hal_ucpd_init(&config);
    // The first detector event after enabling only reports the start.
    mivo_hal_ucpd_detectors_enable(true);
    mivo_hal_ucpd_irq_clear(MivoHalUcpdIrqTypeCEvent);
    mivo_hal_ucpd_set_isr(ucpd_isr, pd);
    mivo_hal_ucpd_irq_enable(MivoHalUcpdIrqTypeCEvent);

    pd_reset_source(pd);

    mivo_hal_ucpd_detectors_enable(false);
    mivo_check(mivo_timer_start(pd->cc_poll_timer, kCcPollMs) == MivoStatusOk);
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd->started = true;
}

void handle_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t line, level;
    cc_select(cc1, cc2, &line, &level);
    if(line == pd->cc_line)
        return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    MIVO_LOG_D(TAG, "CC change line:%u level:%u", line, level);
    pps_keep_alive_stop(pd);
    pd->hrst_count = 0;
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd_cc_line_change(pd);
    if(line != 0)
        rx_enable(pd);
}

void parse_capabilities(PowerUsbPd* pd, const uint8_t* data, uint8_t count) {
    uint32_t objects[7];
    for(uint8_t i = 0; i < count; i++) {
        objects[i] = static_cast<uint32_t>(data[i * 4]) |
                     (static_cast<uint32_t>(data[i * 4 + 1]) << 8) |
                     (static_cast<uint32_t>(data[i * 4 + 2]) << 16) |
                     (static_cast<uint32_t>(data[i * 4 + 3]) << 24);
    }
    mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
    pd->caps.cap_number = pd_parse_source_capabilities(objects, count, pd->caps.cap);
    uint8_t kept = pd->caps.cap_number;
    mivo_mutex_release(pd->cap_mutex);
    // New capabilities start the negotiation over: they are answered with
    // a request of their own.
    negotiation_clear(pd);
    if(kept > 0)
        power_usb_pd_request_power(pd, 5000, 0);
}

void handle_control(PowerUsbPd* pd, const PdHeader& h) {
    switch(h.type) {
        case PdControlGoodCrc:
            pd->tx_msg_id = (pd->tx_msg_id + 1) % 8;
            break;
        case PdControlAccept:
            // Only an open request is accepted; a late answer to one given
            // up on is no contract.
            if(!pd->request_open || pd->ps_rdy_expected)
                break;
            pd->ps_rdy_expected = true;
            answer_timer_start(pd, kPsRdyTimeoutMs);
            mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
            pd->caps.cap_id_current = pd->req_cap_id;
            mivo_mutex_release(pd->cap_mutex);
            break;
        case PdControlPsRdy:
            // Only the answer to an accepted request is a contract; one left
            // over from before a reset is not.
            if(!pd->ps_rdy_expected)
                break;
            if(pd->pps_keep_alive) {
                pd->pps_keep_alive = false;
            } else {
                report(pd, pd->req_voltage, pd->req_current);
            }
            request_done(pd);
            break;
        case PdControlGetSinkCap: {
            const uint32_t objects[2] = {PD_SINK_PDO_5V, PD_SINK_PDO_9V};
            send_message(pd, PdDataSinkCapabilities, objects, 2);
            break;
        }
        case PdControlSoftReset:
            // Accept and start over at message id 0; the source then sends its
            // capabilities again. Refusing it would make the source escalate to
            // hard resets.
            MIVO_LOG_I(TAG, "Soft reset");
            pd->tx_msg_id = 0;
            negotiation_clear(pd);
            pps_keep_alive_stop(pd);
            send_message(pd, PdControlAccept, nullptr, 0);
            break;
        case PdControlReject:
        case PdControlWait:
            // The answer to our request: the contract in force stays.
            MIVO_LOG_W(TAG, "Request refused (%u)", h.type);
            if(pd->pps_keep_alive)
                pd->pps_keep_alive = false;
            if(pd->request_open && !pd->ps_rdy_expected)
                request_done(pd);
            break;
        case PdControlPing:
            break;
        default:
            send_not_supported(pd);
            MIVO_LOG_W(TAG, "Unsupported control msg %u", h.type);
            break;
    }
}

void pd_msg_parse_sop0(PowerUsbPd* pd, const uint8_t* data, uint8_t size) {
    PdHeader h = pd_header_decode(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    if(!h.data_role_dfp || !h.power_role_source)
        return;
    if(h.object_count * 4U + 2U > size) {
        MIVO_LOG_W(TAG, "Rx error");
        return;
    }
    if(h.type != PdControlGoodCrc || h.object_count != 0) {
        // A retry of a message already taken (its GoodCRC got lost).
        bool soft_reset = !h.extended && h.object_count == 0 && h.type == PdControlSoftReset;
        if(!soft_reset && h.message_id == pd->rx_last_msg_id)
            return;
        pd->rx_last_msg_id = soft_reset ? kNoMessageId : h.message_id;
    }
    if(h.extended) {
        send_not_supported(pd);
        MIVO_LOG_W(TAG, "Unsupported ext msg %u", h.type);
    } else if(h.object_count > 0) {
        if(h.type == PdDataSourceCapabilities) {
            parse_capabilities(pd, data + 2, h.object_count);
        } else {
            send_not_supported(pd);
            MIVO_LOG_W(TAG, "Unsupported data msg %u", h.type);
        }
    } else {
        handle_control(pd, h);
    }
}

void handle_hard_reset(PowerUsbPd* pd) {
    negotiation_clear(pd);
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pps_keep_alive_stop(pd);
    pd->tx_msg_id = 0;
    pd->rx_last_msg_id = kNoMessageId;
    mivo_check(mivo_mutex_acquire(pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
    pd->caps.cap_id_current = 0;
    pd->caps.cap_number = 0;
    uint32_t passive = pd->caps.passive_mode_current;
    mivo_mutex_release(pd->cap_mutex);
    MIVO_LOG_W(TAG, "HRST");
    pd->hrst_count++;
    if(pd->hrst_count > 2) {
        pd->hrst_count = 0;
        pd_fallback(pd);
        MIVO_LOG_W(TAG, "Fallback to passive mode");
    } else {
        // The source is back at 5 V without a contract until it is agreed
        // again: only the CC-level current may be drawn meanwhile.
        report(pd, 5000, passive);
    }
}

} // namespace

extern "C" {

PowerUsbPd* power_usb_pd_alloc(Power* power, MivoMessageQueue** queue) {
    mivo_check(queue);
    auto* pd = new PowerUsbPd();
    pd->power = power;
    pd->message_queue = mivo_message_queue_alloc(kMessageQueueSize, sizeof(PdMessage));
    pd->cc_poll_timer = mivo_timer_alloc(cc_poll_timer_callback, MivoTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer =
        mivo_timer_alloc(pps_keep_alive_timer_callback, MivoTimerTypeOnce, pd);
    pd->answer_timer = mivo_timer_alloc(answer_timer_callback, MivoTimerTypeOnce, pd);
    pd->tx_idle_sem = mivo_semaphore_alloc(1, 1);
    pd->cap_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
    pd->caps.passive_mode_current = 500;
    pd->src_rev_id = PD_REVISION_3_0;
    pd->rx_last_msg_id = kNoMessageId;
    pd->req_voltage = 5000;
    *queue = pd->message_queue;
    return pd;
}

void power_usb_pd_free(PowerUsbPd* pd) {
    mivo_check(pd);
    mivo_timer_free(pd->cc_poll_timer);
    mivo_timer_free(pd->pps_keep_alive_timer);
    mivo_timer_free(pd->answer_timer);
    if(pd->started) {
        mivo_hal_ucpd_deinit();
        mivo_hal_ucpd_set_isr(nullptr, nullptr);
    }
    mivo_message_queue_free(pd->message_queue);
    mivo_semaphore_free(pd->tx_idle_sem);
    mivo_mutex_free(pd->cap_mutex);
    delete pd;
}

void power_usb_pd_msg_handler(void* object, void* context) {
    auto* pd = static_cast<PowerUsbPd*>(context);
    PdMessage msg;
    if(mivo_message_queue_get(static_cast<MivoMessageQueue*>(object), &msg, 0) != MivoStatusOk)
        return;
    switch(msg.event) {
        case PdEventIdStart:
            handle_start(pd);
            break;
        case PdEventIdCCState:
            handle_cc_state(pd, msg.cc_state.cc1, msg.cc_state.cc2);
            break;
        case PdEventIdCCPoll:
            mivo_hal_ucpd_detectors_enable(true);
            break;
        case PdEventIdRxDone:
            if(pd->cc_line == 0 || !pd->rx_active)
                break;
            if(msg.rx_done.ord_set_type != MivoHalUcpdOrderedSetSop) {
                MIVO_LOG_W(TAG, "Unknown Ordered Set type %u", msg.rx_done.ord_set_type);
                break;
            }
            pd_msg_parse_sop0(pd, msg.rx_done.data, msg.rx_done.size);
            break;
        case PdEventIdRxError:
            MIVO_LOG_W(TAG, "Rx error");
            break;
        case PdEventIdHrst:
            handle_hard_reset(pd);
            break;
        case PdEventIdRequest:
            pd_send_request(pd, msg.request_power.voltage_mv, msg.request_power.current_ma);
            break;
        case PdEventIdPpsKeepAlive:
            // A request still open renews the contract itself.
            if(pd->request_open)
                break;
            pd->pps_keep_alive = true;
            pd_send_request(pd, pd->req_voltage, pd->req_current);
            break;
        case PdEventIdAnswerTimeout:
            // A time-out posted before the timer was stopped or armed anew
            // is stale.
            if(!pd->request_open || static_cast<int32_t>(mivo_get_tick() - pd->answer_due) < 0)
                break;
            MIVO_LOG_W(TAG, "No answer to the request");
            pd->pps_keep_alive = false;
            request_done(pd);
            break;
    }
}

bool power_usb_pd_start(PowerUsbPd* usb_pd) {
    mivo_check(usb_pd);
    PdMessage msg = {};
    msg.event = PdEventIdStart;
    return post(usb_pd, msg);
}

void power_usb_pd_get_capabilities(PowerUsbPd* usb_pd, PowerUsbPdCapability* caps) {
    mivo_check(usb_pd && caps);
    mivo_check(mivo_mutex_acquire(usb_pd->cap_mutex, MivoWaitForever) == MivoStatusOk);
    *caps = usb_pd->caps;
    mivo_mutex_release(usb_pd->cap_mutex);
}

bool power_usb_pd_request_power(PowerUsbPd* usb_pd, uint32_t voltage_mv, uint32_t current_ma) {
    mivo_check(usb_pd);
    PdMessage msg = {};
    msg.event = PdEventIdRequest;
    msg.request_power.voltage_mv = voltage_mv;
    msg.request_power.current_ma = current_ma;
    if(!post(usb_pd, msg)) {
        MIVO_LOG_W(TAG, "Request dropped, queue full");
        return false;
    }
    return true;
}

} // extern "C"
