// The server and the rules log every step at severity info; the test
// output keeps only warnings and errors. Tests that check log lines add
// their own sink on top.

#include <gtest/gtest.h>

#include <iostream>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/console.hpp>

namespace {

class QuietLogs : public ::testing::Environment {
public:
    void SetUp() override {
        sink_ = boost::log::add_console_log(std::clog);
        sink_->set_filter(boost::log::trivial::severity >= boost::log::trivial::warning);
    }
    void TearDown() override {
        boost::log::core::get()->remove_sink(sink_);
        sink_.reset();
    }

private:
    boost::shared_ptr<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>> sink_;
};

const auto* const quiet_logs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace
