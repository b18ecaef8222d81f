// The USB network's frames between the cable and the interface: the board's
// controller model plays the host, the USB library stand-in enumerates the
// device through the firmware's callbacks and runs the network class on a
// device task, and the interface is a netif whose input the test holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "case_per_process.h"
#include "core/log.h"
#include "core/thread.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "mcu_usb.h"
#include "mivo_core_test.h"
#include "mivo_hal_bus.h"
#include "mivo_hal_interrupt_isr.h"
#include "mivo_hal_usb.h"
#include "network.h"
#include "tusb.h"
#include "usb_network_i.h"
#include "wait_until.h"

// The IP stack's worker and the USB controller model are brought up by
// each case and live as long as the process, as on the device.
ORLUME_TEST_CASE_PER_PROCESS();

namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

std::mutex inputs_mutex;
std::vector<Bytes> inputs;
std::atomic<err_t> input_result{ERR_OK};

// The interface's input: takes the buffer only when it accepts it.
err_t record_input(pbuf* p, netif*) {
    Bytes frame(p->tot_len);
    pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
    {
        std::lock_guard<std::mutex> lock(inputs_mutex);
        inputs.push_back(frame);
    }
    const err_t result = input_result;
    if(result == ERR_OK)
        pbuf_free(p);
    return result;
}

std::vector<Bytes> wait_inputs(size_t count) {
    mivo_test::wait_until([count] {
        std::lock_guard<std::mutex> lock(inputs_mutex);
        return inputs.size() >= count;
    });
    std::lock_guard<std::mutex> lock(inputs_mutex);
    std::vector<Bytes> out;
    out.swap(inputs);
    return out;
}

void usb_isr(void*) {
    tud_int_handler(0);
}

std::atomic<bool> task_running{false};

int32_t device_task(void*) {
    tud_init(0);
    while(task_running)
        tud_task_ext(20, false);
    return 0;
}

Bytes frame_of(size_t size, uint8_t seed) {
    Bytes frame(size);
    for(size_t i = 0; i < size; ++i)
        frame[i] = static_cast<uint8_t>(seed + i * 7);
    return frame;
}

Bytes padded(const Bytes& frame) {
    Bytes out(ETH_PAD_SIZE, 0);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Lives as long as the process: the stack's worker may still run a queued
// link change for it after a case.
UsbNetwork network{};

err_t test_netif_init(netif* n) {
    n->name[0] = 'U';
    n->name[1] = 'T';
    n->mtu = 1514;
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP | NETIF_FLAG_ETHARP;
    n->linkoutput = usb_network_link_output;
    n->hwaddr_len = 6;
    return ERR_OK;
}

void set_interface(netif* n) {
    LOCK_TCPIP_CORE();
    network.netif = n;
    UNLOCK_TCPIP_CORE();
}

class UsbNetworkFrames : public mivo_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The IP stack's worker, as the loader's hook thread starts it.
        mivo_test::run_in_thread(
            [] {
                network_on_system_start();
                return 0;
            },
            "Hook thread");
        mivo_hal_interrupt_install_vectors();
        mivo_hal_bus_init_early();
        mcu_usb_reset_state();
        mivo_hal_usb_set_irq(usb_isr, nullptr);
        std::snprintf(network.settings.hostname, sizeof(network.settings.hostname), "orlume");
        LOCK_TCPIP_CORE();
        ASSERT_NE(netif_add(&network.netif_data, IP4_ADDR_ANY, IP4_ADDR_ANY, IP4_ADDR_ANY, &network,
                            test_netif_init, record_input),
                  nullptr);
        network.netif = &network.netif_data;
        UNLOCK_TCPIP_CORE();
        usb_network_current = &network;
        // The library marks the device mounted before it calls the mount
        // callback: a case starts once the callback has logged, or its line
        // lands in the case's own capture.
        mivo_test::LogCapture mount_log;
        task_running = true;
        task_ = mivo_thread_alloc_ex("USBSrv", 4096, device_task, nullptr);
        mivo_thread_start(task_);
        ASSERT_TRUE(mivo_test::wait_until([&mount_log] {
            return tud_mounted() && mount_log.text().find("USB mounted") != std::string::npos;
        }));
    }
    void TearDown() override {
        task_running = false;
        mivo_test::join(task_);
        mivo_thread_free(task_);
        mivo_hal_usb_set_irq(nullptr, nullptr);
        LOCK_TCPIP_CORE();
        network.netif = nullptr;
        netif_remove(&network.netif_data);
        UNLOCK_TCPIP_CORE();
    }
    MivoThread* task_ = nullptr;
};

TEST_F(UsbNetworkFrames, HostFramesReachTheInputPaddedAndInOrder) {
    const std::vector<Bytes> frames = {frame_of(60, 1), frame_of(1514, 2), frame_of(14, 3)};
    for(const Bytes& frame : frames)
        ASSERT_TRUE(mcu_usb_host_send(frame.data(), frame.size()));
    const std::vector<Bytes> got = wait_inputs(frames.size());
    ASSERT_EQ(got.size(), frames.size());
    for(size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(got[i], padded(frames[i])) << "frame " << i;
}

TEST_F(UsbNetworkFrames, FramesTheDeviceCannotTakeAreLoggedAndTheNextOneStillComes) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* level; // and tag
        const char* log;
        size_t inputs; // the frame reached the input
    };
    const Case cases[] = {
        {"input refuses", [] { input_result = ERR_MEM; }, "W][UsbNet]",
         "netif->input failed with error: -1", 1},
        {"no interface yet", [] { set_interface(nullptr); }, "E][UsbNet]",
         "usb_network->netif is NULL in recv_cb", 0},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        mivo_test::LogCapture log;
        const Bytes lost = frame_of(100, 9);
        ASSERT_TRUE(mcu_usb_host_send(lost.data(), lost.size()));
        EXPECT_EQ(wait_inputs(c.inputs).size(), c.inputs);
        EXPECT_TRUE(mivo_test::wait_until([&] {
            return log.text().find(c.log) != std::string::npos;
        })) << log.text();
        EXPECT_THAT(log.text(), HasSubstr(c.level));
        // The library was told to take the next frame, and it arrives.
        input_result = ERR_OK;
        set_interface(&network.netif_data);
        const Bytes next = frame_of(64, 5);
        ASSERT_TRUE(mcu_usb_host_send(next.data(), next.size()));
        EXPECT_EQ(wait_inputs(1), std::vector<Bytes>{padded(next)});
    }
}

TEST_F(UsbNetworkFrames, AFrameWithoutABufferIsDropped) {
    mivo_log_set_level(MivoLogLevelTrace);
    mivo_test::LogCapture log;
    // No pool buffer holds a frame this long with its padding.
    const Bytes frame(0xFFFF, 0xAA);
    EXPECT_TRUE(tud_network_recv_cb(frame.data(), static_cast<uint16_t>(frame.size())));
    EXPECT_THAT(log.text(), HasSubstr("cannot receive frame, pbuf_alloc failed"));
    EXPECT_THAT(log.text(), HasSubstr("T][UsbNet]"));
    EXPECT_TRUE(wait_inputs(0).empty());
    mivo_log_set_level(MivoLogLevelInfo);
    // A frame of no size is no frame: nothing logged, nothing input.
    log.clear();
    EXPECT_TRUE(tud_network_recv_cb(frame.data(), 0));
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(wait_inputs(0).empty());
}

// A frame of the stack as its link output gets it: padding first, then the
// frame in pieces of at most `first` bytes.
pbuf* stack_frame(const Bytes& frame, uint16_t first) {
    const Bytes bytes = padded(frame);
    const auto total = static_cast<uint16_t>(bytes.size());
    const uint16_t head = total < first ? total : first;
    pbuf* p = pbuf_alloc(PBUF_RAW, head, PBUF_RAM);
    if(total > head)
        pbuf_cat(p, pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(total - head), PBUF_RAM));
    pbuf_take(p, bytes.data(), total);
    return p;
}

TEST_F(UsbNetworkFrames, LinkOutputSendsTheFrameWithoutPaddingWhileTheBusCarriesIt) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        size_t size;
        err_t result;
    };
    const Case cases[] = {
        {"mounted", [] {}, 1514, ERR_OK},
        {"mounted, a short frame", [] {}, 42, ERR_OK},
        {"longer than a transfer block", [] {}, CFG_TUD_NCM_FRAME_MAX + 1, ERR_USE},
        {"suspended",
         [] {
             mcu_usb_set_suspended(true);
             mivo_test::wait_until([] { return tud_suspended(); });
         },
         100, ERR_USE},
        {"resumed",
         [] {
             mcu_usb_set_suspended(false);
             mivo_test::wait_until([] { return !tud_suspended(); });
         },
         100, ERR_OK},
        {"unplugged",
         [] {
             mcu_usb_set_cable(false);
             mivo_test::wait_until([] { return !tud_mounted(); });
         },
         100, ERR_USE},
        {"plugged again",
         [] {
             mcu_usb_set_cable(true);
             mivo_test::wait_until([] { return tud_mounted(); });
         },
         100, ERR_OK},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const Bytes frame = frame_of(c.size, static_cast<uint8_t>(c.size));
        pbuf* p = stack_frame(frame, 256);
        const void* payload = p->payload;
        const uint16_t total = p->tot_len;
        EXPECT_EQ(usb_network_link_output(&network.netif_data, p), c.result);
        // The stack keeps its padding in either case.
        EXPECT_EQ(p->payload, payload);
        EXPECT_EQ(p->tot_len, total);
        pbuf_free(p);
        Bytes sent(CFG_TUD_NCM_FRAME_MAX + 8);
        const size_t size = mcu_usb_host_take(sent.data(), sent.size());
        if(c.result == ERR_OK) {
            sent.resize(size);
            EXPECT_EQ(sent, frame);
        } else {
            EXPECT_EQ(size, 0U);
        }
    }
}

} // namespace
