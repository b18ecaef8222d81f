// UCPD1 model. Messages move whole: the far end hands a message over, the
// model copies it into the buffer the chip armed, or keeps it in order
// until the chip arms again (the receive DMA is re-armed by the handler).
#include "mcu_ucpd.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "mcu_nvic.h"

namespace {

// One message on its way to the chip. The bytes are owned here, so they outlive the sender's
// buffer while the message waits.
struct Message {
    uint8_t ordered_set;
    std::vector<uint8_t> data;
    bool corrupt;
};

// The whole state of the model, guarded by ucpd_mutex(). A status bit is set whether or not it is
// enabled, and stays until it is cleared.
struct Ucpd {
    McuUcpdConfig config{};
    uint8_t cc1 = 0;
    uint8_t cc2 = 0;
    bool detectors = false;
    bool cc_changed = false; // changed while the detectors were off
    uint8_t line = 0;
    bool rx_on = false;
    // The caller's memory, null while nothing is armed. It takes one message, then has to be armed
    // again.
    uint8_t* rx_buffer = nullptr;
    size_t rx_size = 0;
    size_t rx_length = 0;
    uint8_t rx_ordered_set = 0;
    std::deque<Message> pending;
    uint32_t status = 0;
    uint32_t enabled = 0;
    unsigned discard = 0;
    bool discard_silent = false;
    McuUcpdPartner partner = nullptr;
    void* partner_context = nullptr;
};

std::mutex& ucpd_mutex() {
    // Built on first use and never destroyed, so it is usable during static initialisation and at
    // process exit.
    static auto* m = new std::mutex;
    return *m;
}

Ucpd& ucpd() {
    static auto* u = new Ucpd;
    return *u;
}

using Lock = std::unique_lock<std::mutex>;

// Under the lock: raise the line when an enabled flag is set.
bool irq_wanted(const Ucpd& u) {
    return (u.status & u.enabled) != 0;
}

// Called after the lock is released, with a result computed under it: the mutex is not recursive,
// so a handler calling back into the model must not find it held.
void raise_if(bool wanted) {
    if(wanted)
        mcu_nvic_set_pending(MCU_IRQ_UCPD1);
}

// Under the lock: the oldest pending message into the armed buffer.
void fill_buffer(Ucpd& u) {
    if(u.rx_buffer == nullptr || u.pending.empty() || !u.rx_on)
        return;
    Message m = std::move(u.pending.front());
    u.pending.pop_front();
    // A message longer than the buffer is cut: 30 bytes into a buffer of 14 store 14, and
    // rx_length becomes 14.
    size_t n = std::min(m.data.size(), u.rx_size);
    if(n > 0)
        std::memcpy(u.rx_buffer, m.data.data(), n);
    u.rx_length = n;
    u.rx_ordered_set = m.ordered_set;
    // Disarmed before the lock goes, so the next message waits in the queue instead of overwriting
    // this one.
    u.rx_buffer = nullptr;
    u.status |= MCU_UCPD_IRQ_RX_ORDERED_SET | MCU_UCPD_IRQ_RX_MSG_END;
    if(m.corrupt)
        u.status |= MCU_UCPD_IRQ_RX_ERROR;
}

// The partner is copied under the lock but called outside it, so it may answer at once through the
// deliver functions.
void tell_partner(McuUcpdPartnerEvent event, uint8_t ordered_set, const uint8_t* data,
                  size_t size) {
    McuUcpdPartner partner;
    void* context;
    {
        Lock l(ucpd_mutex());
        partner = ucpd().partner;
        context = ucpd().partner_context;
    }
    if(partner != nullptr)
        partner(event, ordered_set, data, size, context);
}

} // namespace

extern "C" {

void mcu_ucpd_configure(const McuUcpdConfig* config) {
    Lock l(ucpd_mutex());
    ucpd().config = *config;
}

McuUcpdConfig mcu_ucpd_get_config(void) {
    Lock l(ucpd_mutex());
    return ucpd().config;
}

void mcu_ucpd_get_cc(uint8_t* cc1, uint8_t* cc2) {
    Lock l(ucpd_mutex());
    Ucpd& u = ucpd();
    // Without the sink front end there is no Rd and nothing to measure.
    bool on = u.config.enabled && u.config.sink_front_end;
    *cc1 = on ? u.cc1 : 0;
    *cc2 = on ? u.cc2 : 0;
}

void mcu_ucpd_detectors_enable(bool enable) {
    bool wanted;
    {
        Lock l(ucpd_mutex());
        Ucpd& u = ucpd();
        u.detectors = enable;
        // A change missed while the detectors were off is reported once, when they come on.
        // Several missed changes give one event.
        if(enable && u.cc_changed) {
            u.cc_changed = false;
            u.status |= MCU_UCPD_IRQ_TYPEC_EVENT;
        }
        wanted = irq_wanted(u);
    }
    raise_if(wanted);
}

void mcu_ucpd_select_line(uint8_t line) {
    Lock l(ucpd_mutex());
    ucpd().line = line;
}

void mcu_ucpd_rx_arm(uint8_t* buffer, size_t size) {
    bool wanted;
    bool listening;
    {
        Lock l(ucpd_mutex());
        Ucpd& u = ucpd();
        // Only the step from off to on tells the partner. Arming again after a message does not.
        listening = !u.rx_on;
        u.rx_on = true;
        u.rx_buffer = buffer;
        u.rx_size = size;
        // A message already waiting is stored right here, so its flags may be set before this call
        // returns.
        fill_buffer(u);
        wanted = irq_wanted(u);
    }
    raise_if(wanted);
    if(listening)
        tell_partner(McuUcpdPartnerListening, 0, nullptr, 0);
}

size_t mcu_ucpd_rx_disarm(void) {
    Lock l(ucpd_mutex());
    ucpd().rx_buffer = nullptr;
    return ucpd().rx_length;
}

void mcu_ucpd_rx_disable(void) {
    Lock l(ucpd_mutex());
    Ucpd& u = ucpd();
    u.rx_on = false;
    u.rx_buffer = nullptr;
    // Waiting messages are dropped, or they would turn up in the first buffer armed later. Status
    // bits already set remain.
    u.pending.clear();
}

bool mcu_ucpd_rx_enabled(void) {
    Lock l(ucpd_mutex());
    return ucpd().rx_on;
}

uint8_t mcu_ucpd_rx_ordered_set(void) {
    Lock l(ucpd_mutex());
    return ucpd().rx_ordered_set;
}

void mcu_ucpd_irq_enable(uint32_t mask) {
    bool wanted;
    {
        Lock l(ucpd_mutex());
        // A flag that was set before it was enabled raises the interrupt now.
        ucpd().enabled |= mask;
        wanted = irq_wanted(ucpd());
    }
    raise_if(wanted);
}

void mcu_ucpd_irq_disable(uint32_t mask) {
    Lock l(ucpd_mutex());
    ucpd().enabled &= ~mask;
}

uint32_t mcu_ucpd_irq_status(void) {
    Lock l(ucpd_mutex());
    return ucpd().status;
}

void mcu_ucpd_irq_clear(uint32_t mask) {
    Lock l(ucpd_mutex());
    ucpd().status &= ~mask;
}

void mcu_ucpd_transmit(uint8_t ordered_set, const uint8_t* data, size_t size) {
    bool discarded = false;
    bool wanted;
    {
        Lock l(ucpd_mutex());
        Ucpd& u = ucpd();
        // With discard at 2, the next two messages never reach the partner and the third does.
        if(u.discard > 0) {
            u.discard--;
            discarded = true;
            if(!u.discard_silent)
                u.status |= MCU_UCPD_IRQ_TX_MSG_DISCARDED;
        } else {
            // The message has left before the far end can answer it.
            u.status |= MCU_UCPD_IRQ_TX_MSG_SENT;
        }
        wanted = irq_wanted(u);
    }
    raise_if(wanted);
    if(!discarded)
        tell_partner(McuUcpdPartnerMessage, ordered_set, data, size);
}

void mcu_ucpd_send_hard_reset(void) {
    // The partner hears of the reset before the sent flag is set, so whatever it does in its
    // callback comes first.
    tell_partner(McuUcpdPartnerHardReset, 0, nullptr, 0);
    bool wanted;
    {
        Lock l(ucpd_mutex());
        ucpd().status |= MCU_UCPD_IRQ_HARD_RESET_SENT;
        wanted = irq_wanted(ucpd());
    }
    raise_if(wanted);
}

void mcu_ucpd_set_partner(McuUcpdPartner partner, void* context) {
    Lock l(ucpd_mutex());
    ucpd().partner = partner;
    ucpd().partner_context = context;
}

void mcu_ucpd_set_cc_levels(uint8_t cc1, uint8_t cc2) {
    bool wanted;
    {
        Lock l(ucpd_mutex());
        Ucpd& u = ucpd();
        // Masked before the comparison: 5 becomes 1, and is no change if the level already was 1.
        cc1 &= 3;
        cc2 &= 3;
        if(cc1 == u.cc1 && cc2 == u.cc2)
            return;
        u.cc1 = cc1;
        u.cc2 = cc2;
        if(u.detectors)
            u.status |= MCU_UCPD_IRQ_TYPEC_EVENT;
        else
            u.cc_changed = true;
        wanted = irq_wanted(u);
    }
    raise_if(wanted);
}

static void deliver(Message m) {
    bool wanted;
    {
        Lock l(ucpd_mutex());
        Ucpd& u = ucpd();
        // With the receiver off or no line selected the message is lost, not queued.
        if(!u.rx_on || u.line == 0)
            return;
        // Queued even when a buffer is armed, so it cannot overtake older messages.
        u.pending.push_back(std::move(m));
        fill_buffer(u);
        wanted = irq_wanted(u);
    }
    raise_if(wanted);
}

void mcu_ucpd_deliver(uint8_t ordered_set, const uint8_t* data, size_t size) {
    deliver(Message{ordered_set, std::vector<uint8_t>(data, data + size), false});
}

void mcu_ucpd_deliver_corrupt(void) {
    deliver(Message{0, std::vector<uint8_t>{0, 0}, true});
}

void mcu_ucpd_deliver_hard_reset(void) {
    bool wanted;
    {
        Lock l(ucpd_mutex());
        Ucpd& u = ucpd();
        // Unlike a message, a hard reset needs no selected line. It empties the queue but leaves
        // an armed buffer armed.
        if(!u.rx_on)
            return;
        u.pending.clear();
        u.status |= MCU_UCPD_IRQ_RX_HARD_RESET;
        wanted = irq_wanted(u);
    }
    raise_if(wanted);
}

void mcu_ucpd_discard_next(unsigned n, bool silent) {
    Lock l(ucpd_mutex());
    // Replaces the count left from an earlier call, so 0 cancels it.
    ucpd().discard = n;
    ucpd().discard_silent = silent;
}

void mcu_ucpd_reset_state(void) {
    Lock l(ucpd_mutex());
    // This also forgets the partner, the armed buffer and the enabled interrupts.
    ucpd() = Ucpd{};
}

} // extern "C"
