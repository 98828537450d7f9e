#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio.hpp>

#include <gk/testing/RunLoop.h>

#include "StallMeter.h"

namespace gk::server {
namespace {

using namespace std::chrono_literals;
using Seconds = StallMeter::Seconds;

// A handler that holds the loop for 300 ms is a stall of at least 300 ms
// less the meter's period and tolerance (30 ms): seen by the handler that
// runs right after it, before the meter has woken, and kept once it has.
// Stalls are reported to the listener as they are measured.
TEST(StallMeter, CountsTimeTheLoopWasHeldUpBeforeAndAfterItsWake) {
    boost::asio::io_service io;
    Seconds reported{};
    StallMeter meter(io, [&](Seconds late) { reported += late; });
    meter.start();

    Seconds seen_next{};
    boost::asio::post(io, [&] { std::this_thread::sleep_for(300ms); });
    boost::asio::post(io, [&] { seen_next = meter.stalled_time(StallMeter::Clock::now()); });
    ASSERT_TRUE(test::run_until(io, [&] { return seen_next > Seconds(0) && reported > Seconds(0); }));

    EXPECT_GE(seen_next, Seconds(270ms));
    const Seconds after_wake = meter.stalled_time(StallMeter::Clock::now());
    EXPECT_GE(after_wake, seen_next);
    EXPECT_GE(reported, Seconds(270ms));
    EXPECT_LE(reported, after_wake);
}

// A stopped meter measures nothing more: a stall after stop() is not
// reported.
TEST(StallMeter, ReportsNothingOnceStopped) {
    boost::asio::io_service io;
    int reports = 0;
    StallMeter meter(io, [&](Seconds) { ++reports; });
    meter.start();
    meter.stop();
    boost::asio::post(io, [&] { std::this_thread::sleep_for(100ms); });
    test::run_for(io, 50ms);
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace gk::server
