#ifndef GK_TESTING_LOGCAPTURE_H
#define GK_TESTING_LOGCAPTURE_H

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

namespace gk::test {

// Collects the trivial logger's records as "severity|message" lines while it
// lives: into its own text, or passed on to `out` (then text() is empty).
class LogCapture {
public:
    explicit LogCapture(std::ostream* out = nullptr) {
        namespace expr = boost::log::expressions;
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        backend->add_stream(boost::shared_ptr<std::ostream>(out ? out : &stream_, boost::null_deleter()));
        backend->auto_flush(true);
        sink_ = boost::make_shared<Sink>(backend);
        sink_->set_formatter(expr::stream << boost::log::trivial::severity << "|" << expr::smessage);
        boost::log::core::get()->add_sink(sink_);
    }
    ~LogCapture() {
        boost::log::core::get()->remove_sink(sink_);
        sink_->flush();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    // Code under test may log from another thread; the backend lock keeps it
    // out while the text is read.
    std::string text() const {
        auto backend = sink_->locked_backend();
        return stream_.str();
    }
    std::size_t count(const std::string& needle) const { return count_in(text(), needle); }
    // Forgets what was captured so far.
    void clear() {
        auto backend = sink_->locked_backend();
        stream_.str("");
    }

    static std::size_t count_in(const std::string& haystack, const std::string& needle) {
        std::size_t n = 0;
        for (auto pos = haystack.find(needle); pos != std::string::npos;
             pos = haystack.find(needle, pos + needle.size()))
            ++n;
        return n;
    }

private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    std::ostringstream stream_;
    boost::shared_ptr<Sink> sink_;
};

}  // namespace gk::test

#endif
