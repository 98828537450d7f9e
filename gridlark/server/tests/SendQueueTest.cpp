#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gk/server/SendQueue.h>

namespace gk::server {
namespace {

// What a queue hands to its writes, however pushes, partial writes and
// private buffers used again interleave, is exactly what was pushed, in
// order: checked against a plain string over many random steps.
TEST(SendQueue, WritesCarryExactlyWhatWasPushedInOrder) {
    std::mt19937 random(20261218);
    SendQueue queue;
    std::string pushed;   // everything pushed so far
    std::string written;  // everything the writes took
    auto shared = std::make_shared<const std::string>("<shared frame>");
    std::vector<boost::asio::const_buffer> gathered;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        switch (random() % 4) {
        case 0:
        case 1: {  // a small copied frame, sometimes a large one
            std::string frame(random() % 8 == 0 ? 300 + random() % 3000 : 1 + random() % 40,
                              static_cast<char>('a' + next++ % 26));
            queue.push_copy(frame.data(), frame.size());
            pushed += frame;
            break;
        }
        case 2:
            queue.push(shared);
            pushed += *shared;
            break;
        case 3: {  // a write of some of what waits, then a little more pushed, then done
            const std::size_t offered = queue.start_write(gathered, 1 + random() % 8, 1 + random() % 4096);
            std::string in_flight;
            for (const auto& b : gathered) in_flight.append(static_cast<const char*>(b.data()), b.size());
            ASSERT_EQ(in_flight.size(), offered);
            const std::string more = "+" + std::to_string(step);
            queue.push_copy(more.data(), more.size());
            const std::size_t taken = offered == 0 ? 0 : random() % (offered + 1);
            // The pieces in flight are unchanged by the push meanwhile.
            std::string still;
            for (const auto& b : gathered) still.append(static_cast<const char*>(b.data()), b.size());
            ASSERT_EQ(still, in_flight);
            written += in_flight.substr(0, taken);
            queue.consume_written(taken);
            pushed += more;
            break;
        }
        }
        ASSERT_EQ(queue.bytes(), pushed.size() - written.size()) << "step " << step;
    }
    while (!queue.empty()) {
        const std::size_t offered = queue.start_write(gathered, 16, 1 << 20);
        for (const auto& b : gathered) written.append(static_cast<const char*>(b.data()), b.size());
        queue.consume_written(offered);
    }
    EXPECT_EQ(written, pushed);
}

}  // namespace
}  // namespace gk::server
