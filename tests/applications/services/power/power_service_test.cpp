/*
 * Exercises the power service as a whole: battery and USB readings, charger settings, USB Power
 * Delivery (PD) negotiation, resets and the board's control line. A test sets the simulated
 * charger or PD source, starts the service through the fixture, and then polls the service's
 * answers, the chip registers, published events or the log until the effect shows. Where something
 * must not happen, or a time limit is measured, a ClockPause stops the firmware's clock and the
 * test moves it by hand. PD tests build on start_charging(), since the sink starts once the
 * battery is charging past pre-charge. Halts and resets end the process and are checked by exit
 * code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_kernel.h"
#include "mcu_board.h"
#include "power_test_env.h"
#include "power/power_usb_pd_message.h"

namespace {

using mivo_test::wait_until;
using power_test::EventLog;
using power_test::PowerServiceTest;

// A fixed supply object holds the current in its low ten bits, in 10 mA, and the voltage in the
// next ten, in 50 mV. Here these are 300 and 100, so 3000 mA and 5000 mV.
constexpr uint32_t kFixed5V3A = 0x0001912C;
// By the same layout, 200 * 10 mA is 2000 mA and 180 * 50 mV is 9000 mV.
constexpr uint32_t kFixed9V2A = 0x0002D0C8;
// A programmable supply (PPS) object has other fields: 60 * 50 mA is 3000 mA, and the limits 33
// and 110, in 100 mV, give 3300 and 11000 mV.
constexpr uint32_t kPps3v3To11V3A = 0xC0DC213C;
// The order matters: requests and cap_id name an object by its position counted from 1, so 9 V is
// 2 and the programmable range is 3.
const uint32_t kPdSource[] = {kFixed5V3A, kFixed9V2A, kPps3v3To11V3A};

// Lets `ms` of the firmware's time pass under a ClockPause: a window in which
// nothing may happen is then that long however slow the machine is.
void let_pass(uint32_t ms) {
    // What is running takes its start times before the clock moves.
    host_kernel_settle();
    host_kernel_clock_advance(ms);
}

// Control and data messages reuse the same type numbers, so the data flag has to be checked along
// with the type.
size_t count_requests(const std::vector<ChipsUsbPdMessage>& messages) {
    size_t n = 0;
    for(const auto& m : messages)
        if(m.data && m.type == PdDataRequest)
            n++;
    return n;
}

// The log capture is created before start(), otherwise the start-up lines checked below would be
// missed.
TEST_F(PowerServiceTest, StartReadsTheBatteryAndFollowsTheVoltage) {
    mivo_test::LogCapture log;
    chips_bq25798_set_battery(3800, -300, true);
    Power* power = start();
    EXPECT_TRUE(power_is_battery_ready(power));
    EXPECT_FALSE(power_is_usb_connected(power));
    ASSERT_TRUE(wait_until([&] { return info().charge == 60; })) << info().charge;
    PowerInfo i = info();
    EXPECT_EQ(static_cast<int>(i.voltage_battery), 3800);
    EXPECT_EQ(i.current_battery, -300);
    EXPECT_EQ(i.charge_ilim_usb, 500u);
    EXPECT_EQ(i.charge_ilim_battery, 1500u);
    EXPECT_TRUE(i.charge_enabled);
    EXPECT_FALSE(i.is_charging);
    const std::string text = log.text();
    for(const char* line : {"Configuring interrupt source", "Initializing charger",
                            "Charger is ready", "Battery is present", "Running event loop"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The charger got its start limits: 1500 mA charge, 4200 mV.
    EXPECT_EQ(((chips_bq25798_register(0x03) << 8) | chips_bq25798_register(0x04)) * 10, 1500);
    // Both limits are stored in units of ten, high byte first: 1500 mA is 150, or 0x0096, and 4200
    // mV is 420, or 0x01A4.
    EXPECT_EQ(((chips_bq25798_register(0x01) << 8) | chips_bq25798_register(0x02)) * 10, 4200);
}

TEST_F(PowerServiceTest, LowBatteryPublishesTheTransitionOnce) {
    chips_bq25798_set_battery(3800, -300, true);
    Power* power = start();
    EventLog events;
    events.attach(power);
    // The filter keeps 90 % of the last value: the drop takes some updates.
    chips_bq25798_set_battery(3200, -300, true);
    // With that filter the 600 mV gap shrinks to 600 * 0.9^n, so the value falls below 3300 mV,
    // where Normal ends, at about the 18th update.
    ASSERT_TRUE(wait_until([&] { return events.has(PowerEventBatteryLowStart); }));
    auto e = events.events();
    // A filtered value that hovers near the threshold must not leave Normal repeatedly. The stop
    // event precedes the start of Low, so it is already in the list that was copied.
    size_t stops = 0;
    for(auto t : e)
        if(t == PowerEventBatteryNormalStop)
            stops++;
    EXPECT_EQ(stops, 1u);
    EXPECT_TRUE(events.has(PowerEventChargeAmountUpdate));
}

TEST_F(PowerServiceTest, BatteryRemovedAndBack) {
    chips_bq25798_set_battery(3800, -300, true);
    Power* power = start();
    EventLog events;
    events.attach(power);
    chips_bq25798_set_battery(3800, 0, false);
    ASSERT_TRUE(wait_until([&] { return !power_is_battery_ready(power); }));
    // Checked without a wait, so the event must have been published by the time the battery is
    // reported as gone; the same holds for its return below.
    EXPECT_TRUE(events.has(PowerEventBatteryNotPresent));
    chips_bq25798_set_battery(3800, -300, true);
    ASSERT_TRUE(wait_until([&] { return power_is_battery_ready(power); }));
    EXPECT_TRUE(events.has(PowerEventBatteryPresent));
}

TEST_F(PowerServiceTest, UsbPlugAndPullThroughTheChargerInterrupt) {
    chips_bq25798_set_battery(3800, -300, true);
    Power* power = start();
    EventLog events;
    events.attach(power);
    chips_bq25798_writes_clear();
    // Clearing the input limit registers means that the 500 mA read further down must come from a
    // new write, not from the one made at start.
    chips_bq25798_set_register(0x06, 0);
    chips_bq25798_set_register(0x07, 0);
    // The line has to rest high before each USB change, because the interrupt comes from a falling
    // edge.
    charger_irq_idle_high();
    chips_bq25798_set_usb(true, 5000, 400);
    ASSERT_TRUE(wait_until([&] { return events.has(PowerEventUsbConnectionStateUpdate); }));
    EXPECT_TRUE(power_is_usb_connected(power));
    // The interrupt sets the input limit again.
    EXPECT_TRUE(wait_until([] { return input_limit_register() == 500u; }));
    EXPECT_FALSE(power_off(power)) << "refused while USB power is present";

    charger_irq_idle_high();
    chips_bq25798_set_usb(false, 0, 0);
    ASSERT_TRUE(wait_until([&] { return !power_is_usb_connected(power); }));
    size_t updates = 0;
    for(auto t : events.events())
        if(t == PowerEventUsbConnectionStateUpdate)
            updates++;
    // One update for the plug and one for the pull: the interrupt and the periodic reading may
    // both notice a change, but it is published once.
    EXPECT_EQ(updates, 2u);
}

// With no interrupt the change can be noticed only by the periodic reading, which must publish it
// as well, and once.
TEST_F(PowerServiceTest, UsbChangeWithoutAnInterruptStillPublishes) {
    chips_bq25798_set_battery(3800, -300, true);
    Power* power = start();
    EventLog events;
    events.attach(power);
    // The interrupt line stays low: no edge reaches the chip.
    mcu_gpio_drive_external(2, 6, McuGpioDriveLow);
    chips_bq25798_set_usb(true, 5000, 400);
    ASSERT_TRUE(wait_until([&] { return events.has(PowerEventUsbConnectionStateUpdate); }));
    EXPECT_TRUE(power_is_usb_connected(power));
    size_t updates = 0;
    for(auto t : events.events())
        if(t == PowerEventUsbConnectionStateUpdate)
            updates++;
    EXPECT_EQ(updates, 1u);
}

// Fast charge is reported as charging, and termination as full and no longer charging. Changing
// the state while the service runs shows that later readings replace the earlier ones.
TEST_F(PowerServiceTest, ChargingReported) {
    chips_bq25798_set_battery(3800, 500, true);
    chips_bq25798_set_usb(true, 5000, 600);
    chips_bq25798_set_charge_state(Bq25798ChargerStatusChargeStatFast);
    Power* power = start();
    ASSERT_TRUE(wait_until([&] { return info().is_charging; }));
    chips_bq25798_set_charge_state(Bq25798ChargerStatusChargeStatTermination);
    ASSERT_TRUE(wait_until([&] { return info().is_full_charged && !info().is_charging; }));
    (void)power;
}

// The registers are read straight after each call, so the setters must not return before the chip
// is written. The limit in info() comes with a later reading and is polled instead.
TEST_F(PowerServiceTest, ChargeSettingsReachTheCharger) {
    Power* power = start();
    power_set_charge_current(power, 1000);
    EXPECT_EQ(((chips_bq25798_register(0x03) << 8) | chips_bq25798_register(0x04)) * 10, 1000);
    power_charge_enable(power, false);
    EXPECT_EQ(chips_bq25798_register(0x0F) & (1U << 5), 0);
    power_charge_enable(power, true);
    EXPECT_NE(chips_bq25798_register(0x0F) & (1U << 5), 0);
    ASSERT_TRUE(wait_until([&] { return info().charge_ilim_battery == 1000; }));
}

TEST_F(PowerServiceTest, AbsentChargerDoesNotHaltTheService) {
    mivo_test::LogCapture log;
    chips_bq25798_set_answering(false);
    Power* power = start();
    EXPECT_NE(log.text().find("Charger is absent"), std::string::npos);
    EXPECT_FALSE(power_is_battery_ready(power));
    // The firmware's clock is the test's from here.
    mivo_test::ClockPause pause;
    // Several updates later the service still answers.
    host_kernel_clock_advance(2500);
    PowerInfo i = info();
    EXPECT_EQ(i.charge, 0);
    EXPECT_FALSE(power_is_battery_ready(power));
    // A charger that shows up later is set up and read.
    chips_bq25798_set_battery(3800, -300, true);
    chips_bq25798_set_answering(true);
    // Looked for every few seconds.
    host_kernel_clock_advance(10000);
    ASSERT_TRUE(wait_until([&] { return power_is_battery_ready(power); }));
    EXPECT_NE(log.text().find("Charger is ready"), std::string::npos);
}

TEST_F(PowerServiceTest, FailingChargerReadsDoNotHaltTheService) {
    mivo_test::LogCapture log;
    chips_bq25798_set_battery(3800, -300, true);
    Power* power = start();
    ASSERT_TRUE(wait_until([&] { return info().charge == 60; }));
    chips_bq25798_set_read_failure(true);
    ASSERT_TRUE(
        wait_until([&] { return log.text().find("Charger read failed") != std::string::npos; }));
    {
        mivo_test::ClockPause pause;
        // More than one update with the reads failing.
        let_pass(1500);
        EXPECT_EQ(info().charge, 60) << "the last reading is kept";
        EXPECT_TRUE(power_is_battery_ready(power));
    }
    chips_bq25798_set_read_failure(false);
    chips_bq25798_set_battery(4200, -300, true);
    // Any rise is enough. The filter takes in about a tenth of the 400 mV step per update, so the
    // first good reading gives about 3840 mV; waiting for 4200 would take far longer.
    ASSERT_TRUE(wait_until([&] { return info().voltage_battery > 3801.0f; }));
}

/* USB Power Delivery --------------------------------------------------------- */

class PowerPdTest : public PowerServiceTest {
  protected:
    // A charging battery past pre-charge: the sink starts at the first update.
    Power* start_charging() {
        // The charger state is set before start(), so that the first reading already finds a
        // charging battery.
        chips_bq25798_set_battery(3800, 500, true);
        chips_bq25798_set_usb(true, 5000, 500);
        chips_bq25798_set_charge_state(Bq25798ChargerStatusChargeStatFast);
        Power* power = start();
        // A source plugged in afterwards then meets a sink that is already listening. This is
        // EXPECT and not ASSERT because ASSERT needs a function that returns void.
        EXPECT_TRUE(wait_until([] { return mcu_ucpd_get_config().enabled; }));
        return power;
    }

    // Once the source has the answer to a question asked now, it has every
    // message the sink sent before: it takes them in order.
    void sink_answers() {
        const auto sink_caps = [&] {
            size_t n = 0;
            for(const auto& m : received())
                n += m.data && m.type == PdDataSinkCapabilities ? 1 : 0;
            return n;
        };
        // Answers are counted against the number already received, so the list need not be cleared
        // and a test's own count of requests stays intact.
        const size_t before = sink_caps();
        chips_usb_pd_source_send_control(PdControlGetSinkCap);
        // A failure here leaves just this helper; the calling test goes on to its next line.
        ASSERT_TRUE(wait_until([&] { return sink_caps() > before; }));
    }
};

// Proves the negative first: the clock is moved past an update in pre-charge and the sink must
// still be off. The switch to fast charge then has to turn it on without a restart, with exactly
// the settings checked below.
TEST_F(PowerPdTest, SinkStartsOnlyPastPreCharge) {
    chips_bq25798_set_battery(3800, 500, true);
    chips_bq25798_set_charge_state(Bq25798ChargerStatusChargeStatPre);
    start();
    {
        mivo_test::ClockPause pause;
        // More than one update in pre-charge.
        let_pass(1500);
        EXPECT_FALSE(mcu_ucpd_get_config().enabled);
    }
    chips_bq25798_set_charge_state(Bq25798ChargerStatusChargeStatFast);
    ASSERT_TRUE(wait_until([] { return mcu_ucpd_get_config().enabled; }));
    McuUcpdConfig c = mcu_ucpd_get_config();
    EXPECT_EQ(c.half_bit_clock_divider, 13);
    EXPECT_EQ(c.inter_frame_gap, 14);
    EXPECT_EQ(c.transition_window, 9);
    EXPECT_EQ(c.kernel_clock_prescaler, 1);
    EXPECT_TRUE(c.dead_battery_released);
    EXPECT_TRUE(c.sink_front_end);
}

// Without PD messages the CC level alone sets the current. The contract stays at 5000 mV with no
// capabilities, and the 1500 mA must reach the charger's input limit as well as the report.
// Unplugging has to bring both back to 500 mA, or the charger could draw more than the next source
// allows.
TEST_F(PowerPdTest, PlainTypeCSourceGivesTheCcLevelCurrent) {
    start_charging();
    chips_usb_pd_source_plug_type_c(2, 1500);
    ASSERT_TRUE(wait_until([&] { return pd_info().cc_line == 2; }));
    ASSERT_TRUE(wait_until([&] { return input_limit_register() == 1500; }));
    PowerPdInfo i = pd_info();
    EXPECT_EQ(i.passive_mode_current, 1500u);
    EXPECT_EQ(i.voltage_set, 5000u);
    EXPECT_EQ(i.current_max, 1500u);
    EXPECT_EQ(i.cap_number, 0);
    ASSERT_TRUE(wait_until([&] { return info().charge_ilim_usb == 1500; }));

    chips_usb_pd_source_unplug();
    ASSERT_TRUE(wait_until([&] { return pd_info().cc_line == 0; }));
    EXPECT_EQ(pd_info().passive_mode_current, 500u);
    ASSERT_TRUE(wait_until([&] { return input_limit_register() == 500; }));
}

TEST_F(PowerPdTest, BothCcLinesMeanNothingAttached) {
    start_charging();
    chips_usb_pd_source_plug_type_c(1, 3000);
    ASSERT_TRUE(wait_until([&] { return pd_info().cc_line == 1; }));
    EXPECT_EQ(pd_info().passive_mode_current, 3000u);
    chips_usb_pd_source_plug_levels(2, 2);
    ASSERT_TRUE(wait_until([&] { return pd_info().cc_line == 0; }));
    EXPECT_EQ(pd_info().passive_mode_current, 500u);
}

TEST_F(PowerPdTest, FiveVoltContractIsFollowedByNineVolts) {
    mivo_test::LogCapture log;
    Power* power = start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    // The source's contract and the sink's report change at different moments, so both are waited
    // for. The values checked after that belong to the 9 V contract and not to the 5 V one agreed
    // before it.
    ASSERT_TRUE(wait_until([] {
        ChipsUsbPdContract c = chips_usb_pd_source_contract();
        return c.valid && c.voltage_mv == 9000;
    }));
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    PowerPdInfo i = pd_info();
    EXPECT_EQ(i.current_max, 2000u);
    EXPECT_EQ(i.cap_id, 2);
    EXPECT_EQ(i.cap_number, 3);
    EXPECT_EQ(i.cc_line, 1);
    EXPECT_EQ(i.passive_mode_current, 3000u);
    EXPECT_EQ(input_limit_register(), 2000u);

    // The first request was object 1 at its 3000 mA, then object 2 at 2000 mA.
    std::vector<uint32_t> rdos;
    for(const auto& m : received())
        if(m.data && m.type == PdDataRequest)
            rdos.push_back(m.objects[0]);
    // At least two, because repeated requests are allowed; the first and the last are the ones
    // that matter.
    ASSERT_GE(rdos.size(), 2u);
    // The top digit is the object position. The low twenty bits are two currents in 10 mA, the
    // operating and the maximum one: 0x4B12C is 300 twice, so 3000 mA.
    EXPECT_EQ(rdos.front(), 0x1304B12Cu);
    // Object 2, with 0x320C8 as 200 twice, so 2000 mA.
    EXPECT_EQ(rdos.back(), 0x230320C8u);
    EXPECT_EQ(chips_usb_pd_source_good_crc_mismatches(), 0u);
    const std::string text = log.text();
    EXPECT_NE(text.find("USB PD Mode: 5.000V 3.000A"), std::string::npos);
    EXPECT_NE(text.find("USB PD Mode: 9.000V 2.000A"), std::string::npos);
    EXPECT_NE(text.find("PD Capabilities: 3 (default 3.000A)"), std::string::npos);
    EXPECT_NE(text.find("[1] fixed 5.000V 3.000A"), std::string::npos);
    EXPECT_NE(text.find("[3] PPS 3.300-11.000V 3.000A"), std::string::npos);
    (void)power;
}

TEST_F(PowerPdTest, PpsContractIsKeptAlive) {
    mivo_test::LogCapture log;
    Power* power = start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    // The sink's own 9 V contract: the source's changes before its Accept and
    // PS_RDY reach the sink, and the 7 V request must not overtake them.
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    // The firmware's clock stands from the request on; the test moves it.
    mivo_test::ClockPause pause;
    power_set_pd_mode(power, 7000);
    ASSERT_TRUE(wait_until([] { return chips_usb_pd_source_contract().pps; }));
    ChipsUsbPdContract c = chips_usb_pd_source_contract();
    EXPECT_EQ(c.position, 3);
    EXPECT_EQ(c.voltage_mv, 7000u);
    EXPECT_EQ(c.current_ma, 3000u);
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 7000; }));
    EXPECT_EQ(pd_info().cap_id, 3);
    EXPECT_EQ(input_limit_register(), 3000u);
    // Renewed with the same object every 10 s; the renewal is not a new
    // contract for the charger.
    const unsigned before = c.requests;
    // The timer task takes the renewal's start before the clock moves.
    host_kernel_settle();
    host_kernel_clock_advance(9999);
    EXPECT_EQ(chips_usb_pd_source_contract().requests, before) << "renewed early";
    host_kernel_clock_advance(1);
    ASSERT_TRUE(wait_until([&] { return chips_usb_pd_source_contract().requests > before; }))
        << "requests " << chips_usb_pd_source_contract().requests << " (" << before << " before)"
        << ", tick " << mivo_get_tick() << ", " << received().size() << " received";
    auto all = received();
    ASSERT_FALSE(all.empty());
    // A programmable request is laid out differently: position 3, then the voltage in 20 mV, 350
    // for 7000 mV, and the current in 50 mA, 60 for 3000 mA.
    EXPECT_EQ(all.back().objects[0], 0x3302BC3Cu);
    // The sink takes the source's messages in order: once it answered a
    // question sent after the renewal's PS_RDY, that PS_RDY was handled.
    chips_usb_pd_source_received_clear();
    chips_usb_pd_source_send_control(PdControlGetSinkCap);
    ASSERT_TRUE(wait_until([&] {
        for(const auto& m : received())
            if(m.data && m.type == PdDataSinkCapabilities)
                return true;
        return false;
    }));
    EXPECT_EQ(pd_info().voltage_set, 7000u);
    const std::string text = log.text();
    const std::string report = "USB PD Mode: 7.000V 3.000A";
    // The report must be in the log once and not again, which shows that the renewal was not
    // handled as a new mode.
    const size_t first = text.find(report);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(report, first + 1), std::string::npos) << text;
}

// 12 V is above both fixed objects and above the 11 V end of the programmable range, so the sink
// must stay silent and keep 9 V. The answer to a question asked afterwards shows that silence is a
// decision and not a delay.
TEST_F(PowerPdTest, UnmeetableVoltageSendsNothing) {
    Power* power = start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([] { return chips_usb_pd_source_contract().voltage_mv == 9000; }));
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    const size_t before = count_requests(received());
    mivo_test::ClockPause pause;
    power_set_pd_mode(power, 12000);
    let_pass(300);
    sink_answers();
    EXPECT_EQ(count_requests(received()), before);
    EXPECT_EQ(chips_usb_pd_source_contract().voltage_mv, 9000u);
}

TEST_F(PowerPdTest, ThreeHardResetsFallBackToTheCcLevel) {
    mivo_test::LogCapture log;
    start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    // Counts the resets through the log, so it needs exactly one "HRST" for each; a further log
    // line with that text would make the equality below fail.
    auto hard_resets_seen = [&] {
        const std::string text = log.text();
        size_t n = 0;
        for(size_t at = text.find("HRST"); at != std::string::npos; at = text.find("HRST", at + 1))
            n++;
        return n;
    };
    // One at a time, as a source spaces them out.
    for(size_t n = 1; n <= 3; n++) {
        chips_usb_pd_source_send_hard_reset();
        ASSERT_TRUE(wait_until([&] { return hard_resets_seen() == n; }));
    }
    ASSERT_TRUE(wait_until(
        [&] { return log.text().find("Fallback to passive mode") != std::string::npos; }));
    // The fallback forgets the capabilities and takes the 3000 mA of the CC level at 5 V, in place
    // of the 2000 mA of the lost 9 V contract.
    ASSERT_TRUE(
        wait_until([&] { return pd_info().cap_number == 0 && pd_info().current_max == 3000; }));
    EXPECT_EQ(pd_info().voltage_set, 5000u);
    EXPECT_EQ(input_limit_register(), 3000u);
    // Passive until the cable comes back: capabilities go unheard.
    EXPECT_FALSE(mcu_ucpd_rx_enabled());
    {
        mivo_test::ClockPause pause;
        chips_usb_pd_source_send_capabilities();
        let_pass(300);
        EXPECT_EQ(pd_info().cap_number, 0);
    }

    // Unplugging is what ends passive mode, so the service must see the empty line before the
    // source is plugged in again; the 9 V contract then shows that negotiation works as before.
    chips_usb_pd_source_unplug();
    ASSERT_TRUE(wait_until([&] { return pd_info().cc_line == 0; }));
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
}

TEST_F(PowerPdTest, HardResetDropsToTheCcLevelUntilAgreedAgain) {
    start_charging();
    chips_usb_pd_source_set_reply(ChipsUsbPdReplyAccept);
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    // After the reset the source answers nothing: the sink must not keep
    // drawing the old contract's current.
    chips_usb_pd_source_set_reply(ChipsUsbPdReplyWait);
    chips_usb_pd_source_send_hard_reset();
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 5000; }));
    // 3000 mA is the CC level, where the old contract had 2000 mA, and a cap_id of 0 means that no
    // object is in force.
    EXPECT_EQ(pd_info().current_max, 3000u);
    EXPECT_EQ(pd_info().cap_id, 0);
}

TEST_F(PowerPdTest, SoftResetIsAcceptedAndTheContractAgreedAgain) {
    mivo_test::LogCapture log;
    start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    chips_usb_pd_source_received_clear();
    const unsigned hard_resets = chips_usb_pd_source_hard_resets_received();
    chips_usb_pd_source_send_soft_reset();
    // Two requests, because the sink goes through 5 V and then 9 V again after the reset.
    ASSERT_TRUE(wait_until([&] { return count_requests(received()) >= 2; }));
    auto all = received();
    ASSERT_FALSE(all.empty());
    // The Accept has to come before the new requests, so it is the first message since the list
    // was cleared.
    EXPECT_FALSE(all.front().data);
    EXPECT_EQ(all.front().type, PdControlAccept);
    EXPECT_EQ(all.front().message_id, 0) << "the counter starts over";
    ASSERT_TRUE(wait_until([] { return chips_usb_pd_source_contract().voltage_mv == 9000; }));
    EXPECT_EQ(chips_usb_pd_source_hard_resets_received(), hard_resets);
    // Type 13 is Soft Reset; it must be handled and not end up among the unsupported messages. The
    // unchanged hard reset count shows that the sink recovered without resorting to one.
    EXPECT_EQ(log.text().find("Unsupported control msg 13"), std::string::npos);
}

TEST_F(PowerPdTest, RejectedRequestKeepsTheContract) {
    mivo_test::LogCapture log;
    Power* power = start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    // The source starts to refuse after 9 V is agreed, so there is a contract to keep.
    chips_usb_pd_source_set_reply(ChipsUsbPdReplyReject);
    chips_usb_pd_source_received_clear();
    power_set_pd_mode(power, 5000);
    ASSERT_TRUE(
        wait_until([&] { return log.text().find("Request refused") != std::string::npos; }));
    mivo_test::ClockPause pause;
    let_pass(200);
    sink_answers();
    EXPECT_EQ(pd_info().voltage_set, 9000u);
    // The source's Reject is itself an answer. Replying to it with Not Supported or Reject would
    // treat it as an unknown message.
    for(const auto& m : received())
        EXPECT_FALSE(!m.data && (m.type == PdControlNotSupported || m.type == PdControlReject));
}

// Get Source Cap, type 7, is a question that this sink does not support. PD 3.0 has a Not
// Supported message for that, whereas PD 2.0 uses Reject, so the reply has to follow the revision
// of the source.
TEST_F(PowerPdTest, UnsupportedMessagesGetNotSupportedOrReject) {
    struct Case {
        uint8_t revision;
        uint8_t answer;
    };
    for(const Case c :
        {Case{PD_REVISION_3_0, PdControlNotSupported}, Case{PD_REVISION_2_0, PdControlReject}}) {
        SCOPED_TRACE(c.revision);
        mivo_test::LogCapture log;
        chips_usb_pd_source_plug_pd(1, kPdSource, 3, c.revision);
        // The service is started in the first round, with the source already plugged in, and kept
        // for the second. The unplug at the end of a round, waited for until the line reads 0,
        // lets the next source begin anew with its own revision.
        if(power_ == nullptr)
            start_charging();
        ASSERT_TRUE(wait_until([] { return chips_usb_pd_source_contract().voltage_mv == 9000; }));
        chips_usb_pd_source_received_clear();
        chips_usb_pd_source_send_control(PdControlGetSourceCap);
        ASSERT_TRUE(wait_until([&] { return !received().empty(); }));
        EXPECT_EQ(received().front().type, c.answer);
        EXPECT_FALSE(received().front().data);
        EXPECT_TRUE(wait_until(
            [&] { return log.text().find("Unsupported control msg 7") != std::string::npos; }));
        chips_usb_pd_source_unplug();
        ASSERT_TRUE(wait_until([&] { return pd_info().cc_line == 0; }));
    }
}

// With the list cleared after the contract, the first message is the answer itself. It must hold
// two objects, 5 V before 9 V.
TEST_F(PowerPdTest, SinkCapabilitiesOnRequest) {
    start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([] { return chips_usb_pd_source_contract().voltage_mv == 9000; }));
    chips_usb_pd_source_received_clear();
    chips_usb_pd_source_send_control(PdControlGetSinkCap);
    ASSERT_TRUE(wait_until([&] { return !received().empty(); }));
    ChipsUsbPdMessage m = received().front();
    EXPECT_TRUE(m.data);
    EXPECT_EQ(m.type, PdDataSinkCapabilities);
    ASSERT_EQ(m.count, 2);
    EXPECT_EQ(m.objects[0], PD_SINK_PDO_5V);
    EXPECT_EQ(m.objects[1], PD_SINK_PDO_9V);
}

// The clock runs freely here, because the second request may be held until the answer to the lost
// one is given up.
TEST_F(PowerPdTest, DiscardedTransmissionDoesNotFreezeTheService) {
    Power* power = start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([] { return chips_usb_pd_source_contract().voltage_mv == 9000; }));
    for(bool silent : {false, true}) {
        SCOPED_TRACE(silent);
        // The next message vanishes: reported as discarded, or not at all.
        mcu_ucpd_discard_next(1, silent);
        const unsigned before = chips_usb_pd_source_contract().requests;
        power_set_pd_mode(power, 7000);
        EXPECT_TRUE(power_is_battery_ready(power)) << "the service still answers";
        // The transmitter is free again for the next request.
        power_set_pd_mode(power, 7000);
        ASSERT_TRUE(wait_until([] { return chips_usb_pd_source_contract().pps; }));
        // The contract alone would not prove that the repeat was sent; the higher count shows that
        // a request reached the source in this round.
        EXPECT_GT(chips_usb_pd_source_contract().requests, before);
        // Back to the fixed 9 V, otherwise the next round would find a programmable contract still
        // in place and its wait would pass at once.
        power_set_pd_mode(power, 9000);
        ASSERT_TRUE(wait_until([] { return chips_usb_pd_source_contract().voltage_mv == 9000; }));
    }
}

// How often the log holds `text`.
size_t count_in(const std::string& log, const std::string& text) {
    size_t n = 0;
    for(size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

TEST_F(PowerPdTest, NewerRequestWaitsForTheAnswerToTheOpenOne) {
    mivo_test::LogCapture log;
    Power* power = start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    // The firmware's clock stands: the answer cannot become overdue while
    // the source keeps it.
    mivo_test::ClockPause pause;
    chips_usb_pd_source_received_clear();
    // Drops the report of the first 9 V contract, so that the counts at the end cover just the two
    // requests made here.
    log.clear();
    chips_usb_pd_source_hold_answers(true);
    power_set_pd_mode(power, 7000);
    ASSERT_TRUE(wait_until([&] { return count_requests(received()) == 1; }));
    power_set_pd_mode(power, 9000);
    // Also ends if the second request is sent too soon, so that fault shows at once in the check
    // below and not as a timeout.
    ASSERT_TRUE(wait_until([&] {
        return log.text().find("Request held") != std::string::npos ||
               count_requests(received()) > 1;
    }));
    EXPECT_EQ(count_requests(received()), 1u) << "sent before the source answered";

    chips_usb_pd_source_hold_answers(false);
    ASSERT_TRUE(wait_until([&] { return count_requests(received()) == 2; }));
    ASSERT_TRUE(wait_until([] {
        // Both parts are needed: the 7 V contract in between is programmable, and the final one
        // must be the fixed 9 V object.
        ChipsUsbPdContract c = chips_usb_pd_source_contract();
        return !c.pps && c.voltage_mv == 9000;
    }));
    ASSERT_TRUE(wait_until([&] { return count_in(log.text(), "USB PD Mode: 9.000V") == 1; }));
    // Each answer credited to its own request, in order.
    const std::string text = log.text();
    const size_t seven = text.find("USB PD Mode: 7.000V 3.000A");
    const size_t nine = text.find("USB PD Mode: 9.000V 2.000A");
    ASSERT_NE(seven, std::string::npos) << text;
    ASSERT_NE(nine, std::string::npos) << text;
    EXPECT_LT(seven, nine) << text;
    EXPECT_EQ(count_in(text, "USB PD Mode:"), 2u) << text;
    ASSERT_TRUE(wait_until([&] { return input_limit_register() == 2000; }));
}

TEST_F(PowerPdTest, LostRequestDoesNotHoldBackTheNextForGood) {
    mivo_test::LogCapture log;
    Power* power = start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    mivo_test::ClockPause pause;
    const unsigned before = chips_usb_pd_source_contract().requests;
    // The request never reaches the source, so no answer comes.
    mcu_ucpd_discard_next(1, false);
    power_set_pd_mode(power, 7000);
    // Asked for while the lost 7 V request still counts as open, so this one has to be held.
    power_set_pd_mode(power, 8000);
    ASSERT_TRUE(wait_until([&] {
        return log.text().find("Request held") != std::string::npos ||
               chips_usb_pd_source_contract().requests > before;
    }));
    // The time-out's start is taken before the clock moves.
    host_kernel_settle();
    // The answer is given up on one second after the request.
    host_kernel_clock_advance(999);
    EXPECT_EQ(chips_usb_pd_source_contract().requests, before) << "sent before the time-out";
    host_kernel_clock_advance(1);
    ASSERT_TRUE(wait_until([] {
        ChipsUsbPdContract c = chips_usb_pd_source_contract();
        return c.pps && c.voltage_mv == 8000;
    }));
    // Exactly one more request reaches the source: the lost 7 V request is not repeated, and the
    // sink goes straight to the newer 8 V.
    EXPECT_EQ(chips_usb_pd_source_contract().requests, before + 1);
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 8000; }));
    EXPECT_NE(log.text().find("No answer to the request"), std::string::npos);
}

// 5 V is on offer, so without the missing battery this request would be sent. The service must
// have noticed the removal first, and sink_answers() then shows that the sink still runs while the
// request count stays the same.
TEST_F(PowerPdTest, RequestIgnoredWithoutBattery) {
    Power* power = start_charging();
    chips_usb_pd_source_plug_pd(1, kPdSource, 3, PD_REVISION_3_0);
    ASSERT_TRUE(wait_until([] { return chips_usb_pd_source_contract().voltage_mv == 9000; }));
    chips_bq25798_set_battery(3800, 0, false);
    ASSERT_TRUE(wait_until([&] { return !power_is_battery_ready(power); }));
    const unsigned before = chips_usb_pd_source_contract().requests;
    mivo_test::ClockPause pause;
    power_set_pd_mode(power, 5000);
    let_pass(300);
    sink_answers();
    EXPECT_EQ(chips_usb_pd_source_contract().requests, before);
}

/* Halts and resets -------------------------------------------------------- */

using PowerServiceDeathTest = PowerServiceTest;

// 1500 mA is the highest current the service takes. The command line refuses 1501 with a message,
// but here the call itself halts, which the exit code shows, so callers have to check the range
// first.
TEST_F(PowerServiceDeathTest, ChargeCurrentAbove1500Halts) {
    EXPECT_EXIT(
        {
            Power* power = start();
            power_set_charge_current(power, 1501);
        },
        testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
}

TEST_F(PowerServiceDeathTest, NullInfoHalts) {
    EXPECT_EXIT(
        {
            Power* power = start();
            power_get_info(power, nullptr);
        },
        testing::ExitedWithCode(MIVO_HOST_HALT_EXIT_CODE), "");
}

// One reboot mode and the reset reason expected as the exit code of the process.
struct RebootCase {
    const char* name;
    PowerRebootMode mode;
    int exit_code;
};

void PrintTo(const RebootCase& c, std::ostream* os) {
    *os << c.name;
}

class PowerRebootDeathTest : public PowerServiceTest,
                             public testing::WithParamInterface<RebootCase> {};

TEST_P(PowerRebootDeathTest, EndsWithTheReset) {
    EXPECT_EXIT(
        {
            Power* power = start();
            power_reboot(power, GetParam().mode);
        },
        testing::ExitedWithCode(GetParam().exit_code), "");
}

// Holds just the modes that end the process; the two 917 modes return to the caller and are tested
// separately. A normal reboot and its u5 form give the same reason.
INSTANTIATE_TEST_SUITE_P(
    Modes, PowerRebootDeathTest,
    testing::Values(RebootCase{"normal", PowerRebootNormal, McuResetReasonSoftware},
                    RebootCase{"u5", PowerRebootNormalU5, McuResetReasonSoftware},
                    RebootCase{"dfu_u5", PowerRebootDfuU5, McuResetReasonJumpDfu},
                    RebootCase{"hardware", PowerRebootHardware, McuResetReasonPowerCycle}),
    [](const testing::TestParamInfo<RebootCase>& info) { return std::string(info.param.name); });

TEST_F(PowerServiceDeathTest, HardwareRebootWithoutChargerResetsTheChips) {
    // Without the charger the power cannot be cycled; the device still
    // restarts instead of halting.
    EXPECT_EXIT(
        {
            chips_bq25798_set_answering(false);
            Power* power = start();
            power_reboot(power, PowerRebootHardware);
        },
        testing::ExitedWithCode(McuResetReasonSoftware), "");
}

// These modes must leave the service running, which the battery answer afterwards confirms. A
// reset of the board would end the whole test run here.
TEST_F(PowerServiceTest, CoprocessorRebootsReturn) {
    Power* power = start();
    power_reboot(power, PowerRebootNormal917);
    power_reboot(power, PowerRebootDfu917);
    EXPECT_TRUE(power_is_battery_ready(power));
}

// If the power-off is refused, exit(1) follows at once; if it is accepted, the sleep gives the
// board time to end the process with its own code.
TEST_F(PowerServiceDeathTest, OffWithoutUsbPowersTheBoardOff) {
    EXPECT_EXIT(
        {
            Power* power = start();
            // The board's power-off ends the process; the limit only fails
            // a broken build.
            if(power_off(power))
                std::this_thread::sleep_for(std::chrono::seconds(60));
            std::exit(1);
        },
        testing::ExitedWithCode(McuResetReasonPowerOff), "");
}

} // namespace

namespace {

// Runs one line of the board's control interface and returns the reply as text. The buffer is
// zeroed first, so a command that writes no reply gives an empty string.
std::string control(const char* line) {
    char reply[256] = {};
    mcu_board_run_command(line, reply, sizeof(reply));
    return reply;
}

TEST_F(PowerPdTest, ControlLinePlugsACharger) {
    Power* power = start_charging();
    // start_charging() has USB power present. It is taken away first, so that the connection and
    // the 9000 mV seen later can come only from the cable plugged in by the control line.
    chips_bq25798_set_usb(false, 0, 0);
    ASSERT_TRUE(wait_until([&] { return !power_is_usb_connected(power); }));
    // The same three objects as kPdSource, written as mV:mA, with the programmable range as low
    // and high voltage before the current.
    EXPECT_EQ(control("usbpd pd 5000:3000 9000:2000 pps:3300-11000:3000"), "ok done");
    ASSERT_TRUE(wait_until([&] { return pd_info().voltage_set == 9000; }));
    EXPECT_EQ(control("usbpd state"), "ok contract yes position 2 9000 mV 2000 mA");
    EXPECT_EQ(pd_info().cap_number, 3);
    // The cable's bus voltage reaches the charger.
    ASSERT_TRUE(wait_until([&] { return power_is_usb_connected(power); }));
    ASSERT_TRUE(wait_until([&] { return static_cast<int>(info().voltage_usb) == 9000; }));

    EXPECT_EQ(control("usbpd off"), "ok done");
    ASSERT_TRUE(
        wait_until([&] { return !power_is_usb_connected(power) && pd_info().cc_line == 0; }));
    // The current comes first and the CC line second, the reverse of
    // chips_usb_pd_source_plug_type_c().
    EXPECT_EQ(control("usbpd typec 1500 2"), "ok done");
    ASSERT_TRUE(
        wait_until([&] { return pd_info().cc_line == 2 && pd_info().current_max == 1500; }));
    EXPECT_EQ(control("usbpd state"), "ok contract no position 0 5000 mV 0 mA");
    // rfind() with position 0 tests whether the reply starts with the text, so the rest of the
    // usage message may change. Refused are a current that is no Type-C level, an object without a
    // current, and a bare command.
    EXPECT_EQ(control("usbpd typec 2000").rfind("error usage: usbpd", 0), 0u);
    EXPECT_EQ(control("usbpd pd 5000").rfind("error usage: usbpd", 0), 0u);
    EXPECT_EQ(control("usbpd").rfind("error usage: usbpd", 0), 0u);
}

} // namespace
