/*
 * Times one client's chunk requests on a loop thread of its own. start() sets up the peer there
 * and waits on a future until the WELCOME or a failure settles it; from then on tick() sends a
 * request per period and the message handler matches the chunks that arrive through pending_. The
 * members are changed on the loop's thread, by way of run_on(). print_report() reads them
 * directly, so it belongs after stop(), which also fixes the end time and the unanswered count.
 */
#include "Probe.h"

#include <cstdio>
#include <future>
#include <random>

#include "Report.h"

namespace gk::load {

namespace {
// Chunks asked for ahead of the cursor before it moves on; well inside any
// request radius.
constexpr int CURSOR_STEP_CHUNKS = 16;
}  // namespace

Probe::Probe(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source, double rate)
    : server_(server), source_(source), rate_(rate),
      period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))) {
    // A row of chunks no player goes near, new on every run, so each
    // request is for a chunk the server has not made yet.
    std::random_device seed;
    std::mt19937 rng(seed());
    base_x_ = std::uniform_int_distribution<int>(-1000000, 1000000)(rng);
    // Even the farthest row fits an int once turned into squares: 4000000 * 16 + 8 is 64000008.
    base_y_ = std::uniform_int_distribution<int>(2000000, 4000000)(rng);
}

Probe::~Probe() {
    stop();
    // The timer and the peer are used by the loop's thread, so they are released there, after
    // stop() has ended the requests.
    loop_.run_on(0, [this] {
        timer_.reset();
        peer_.reset();
    });
}

bool Probe::start() {
    // Shared with the handlers, which may run after a time-out here.
    auto joined = std::make_shared<std::promise<bool>>();
    // A promise throws when it is set twice, and several handlers may report, such as a WELCOME
    // followed later by the end of the connection. The first one decides. The flag needs no lock,
    // as the handlers run on the loop's thread.
    auto settled = std::make_shared<bool>(false);
    auto result = joined->get_future();
    const auto settle = [joined, settled](bool ok) {
        if (*settled) return;
        *settled = true;
        joined->set_value(ok);
    };
    loop_.run_on(0, [this, settle] {
        timer_ = std::make_unique<asio::steady_timer>(loop_.io(0));
        peer_ = std::make_shared<Peer>(loop_.io(0));
        peer_->on_messages({MessageWrapper::WELCOME, MessageWrapper::CHUNK_BYTES}, [this, settle](const MessageWrapper& msg) {
            if (stopped_) return;
            if (msg.type() == MessageWrapper::WELCOME) {
                // A second WELCOME would start a second chain of ticks and double the rate.
                if (joined_) return;
                joined_ = true;
                started_ = Clock::now();
                settle(true);
                // tick() waits for whatever expiry is set, so it must be set first; the first
                // request goes out one period after the WELCOME.
                timer_->expires_after(period_);
                tick();
                return;
            }
            if (msg.chunkbytes().y() != base_y_) return;
            auto it = pending_.find(msg.chunkbytes().x());
            // Chunks that were not asked for, or that come again, have no entry here. Erasing the
            // entry below means the first answer is the one that is timed.
            if (it == pending_.end()) return;
            latencies_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
            pending_.erase(it);
        });
        peer_->on_end([settle] { settle(false); });
        peer_->connect(server_, source_, [this, settle](bool ok) {
            if (!ok) {
                settle(false);
                return;
            }
            // Its cursor starts at the first chunk it asks for.
            peer_->send(join_message(base_x_ * 16 + 8, base_y_ * 16 + 8));
        });
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::printf("probe: no WELCOME within 10 s\n");
        return false;
    }
    if (!result.get()) {
        std::printf("probe: could not join\n");
        return false;
    }
    return true;
}

void Probe::tick() {
    // A cancelled timer, a stop or a dead connection ends the chain, because the next wait is set
    // up only at the end of this handler.
    timer_->async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped_ || !peer_->live()) return;
        const int k = static_cast<int>(asked_++);
        const int chunk_x = base_x_ + k;
        // The cursor stays on the first chunk for requests 0 to 15 and moves to chunk 16 with
        // request 16, so a request is never more than 15 chunks ahead of it. The 8 puts it in the
        // middle of the chunk.
        if (k > 0 && k % CURSOR_STEP_CHUNKS == 0) peer_->send(cursor_message(chunk_x * 16 + 8, base_y_ * 16 + 8));
        // Noted before the send, so the latency includes the time spent encoding and queueing the
        // request.
        pending_[chunk_x] = Clock::now();
        peer_->send(chunk_request_message(chunk_x, base_y_));
        timer_->expires_at(timer_->expiry() + period_);
        tick();
    });
}

void Probe::stop() {
    loop_.run_on(0, [this] {
        // The destructor calls stop() again; the first call's end time and counts must stand.
        if (stopped_) return;
        stopped_ = true;
        stopped_at_ = Clock::now();
        if (timer_) timer_->cancel();
        unanswered_ = static_cast<long long>(pending_.size());
        if (peer_) {
            closed_by_server_ = peer_->ended_by_server();
            peer_->close();
        }
    });
}

void Probe::print_report() const {
    // Without a WELCOME started_ was never set and this span means nothing, so the line prints 0.0
    // instead.
    const double seconds = std::chrono::duration<double>(stopped_at_ - started_).count();
    const LatencySummary latency = summarize(latencies_ms_);
    std::printf("probe: %lld chunk requests at %.1f/s over %.1f s, answered %zu, unanswered %lld%s\n", asked_,
                rate_, joined_ ? seconds : 0.0, latency.count, unanswered_,
                closed_by_server_ ? " (its connection was closed by the server)" : "");
    std::printf("probe: request -> chunk bytes: %s\n", latency_text(latency).c_str());
}

}  // namespace gk::load
