#ifndef GK_SERVER_SERVERMETRICS_H
#define GK_SERVER_SERVERMETRICS_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <gk/server/SessionsById.h>

namespace prometheus {
class Exposer;
class Registry;
}  // namespace prometheus

namespace gk::server {

class PlayerSession;
class World;

// What an operator watches while the server runs, served in Prometheus's
// text format at http://ADDRESS:PORT/metrics by a thread of its own. The
// game loop only bumps atomic counters and gauges, once per event or tick,
// and reads the rest (the world's store, the send queues) once a second in
// sample(), so a scrape costs it nothing. A server without --metrics has
// none of this: its hooks see a null pointer.
class ServerMetrics {
public:
    enum class Action { open, flag, clear_at };
    enum class Drop { too_far, over_budget, new_ground_budget, out_of_order };
    enum class Refusal { max_players, max_per_address, connections_per_minute, out_of_descriptors };

    // Listens on `address` ("HOST:PORT", port 0: any free one). Throws
    // std::exception when it cannot.
    explicit ServerMetrics(const std::string& address);
    ~ServerMetrics();
    ServerMetrics(const ServerMetrics&) = delete;
    ServerMetrics& operator=(const ServerMetrics&) = delete;

    // The port it listens on.
    int port() const;

    void connected() { connected_.Increment(); }
    void disconnected(bool was_joined) {
        connected_.Decrement();
        if (was_joined) joined_.Decrement();
    }
    void joined() { joined_.Increment(); }
    void refused(Refusal why, double count = 1);
    void action(Action kind);
    void dropped(Drop why);
    void queued(std::size_t bytes, int messages) {
        sent_bytes_.Increment(static_cast<double>(bytes));
        sent_messages_.Increment(messages);
    }
    void ticked(std::chrono::duration<double> took, std::size_t held_chunks) {
        tick_seconds_.Observe(took.count());
        held_chunks_.Set(static_cast<double>(held_chunks));
    }
    void stalled(std::chrono::duration<double> late) { stall_seconds_.Observe(late.count()); }

    // On the server's loop, once a second: what the world and its store
    // hold, and what waits in the players' send queues. The metrics of a
    // kind of store appear with the first sample of a world of that kind.
    void sample(const World& world, const SessionsById& sessions);

private:
    // A counter the world keeps itself, brought up to its value at each
    // sample.
    struct FollowedCounter {
        prometheus::Counter* counter = nullptr;
        double seen = 0;
        void follow(double now);
    };
    struct FileStoreMetrics;
    struct RedisMetrics;
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Gauge& connected_;
    prometheus::Gauge& joined_;
    prometheus::Counter* refused_[4];
    prometheus::Counter* actions_[3];
    prometheus::Counter* dropped_[4];
    prometheus::Counter& sent_bytes_;
    prometheus::Counter& sent_messages_;
    prometheus::Histogram& tick_seconds_;
    prometheus::Histogram& stall_seconds_;
    prometheus::Gauge& held_chunks_;
    prometheus::Gauge& cached_chunks_;
    prometheus::Gauge& stored_chunks_;
    prometheus::Gauge& send_queue_bytes_;
    prometheus::Gauge& largest_send_queue_bytes_;
    std::unique_ptr<FileStoreMetrics> file_store_;
    std::unique_ptr<RedisMetrics> redis_;
    // Declared last so that it stops serving before the metrics go.
    std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace gk::server

#endif
