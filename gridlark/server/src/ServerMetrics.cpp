/*
 * Keeps the server's figures in one Prometheus registry and serves them over HTTP at /metrics.
 * Event hooks such as refused() and action() bump counters through pointer arrays indexed by enum
 * value, while sample() reads totals that the world, its store and the player sessions keep
 * themselves and copies them into gauges or, by way of FollowedCounter, into counters. The
 * constructor registers the common metrics before it attaches the registry to the exposer; those
 * of a file or Redis store are registered by sample() once it meets such a store.
 */
#include "ServerMetrics.h"

#include <algorithm>

#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include <gk/world/World.h>

#include "PlayerSession.h"

namespace gk::server {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Registers a family under this name and adds its one series, without labels. The reference points
// into the registry, so it must not outlive it; ServerMetrics holds the registry through
// registry_.
prometheus::Gauge& gauge(prometheus::Registry& r, const char* name, const char* help) {
    return BuildGauge().Name(name).Help(help).Register(r).Add({});
}

prometheus::Counter& counter(prometheus::Registry& r, const char* name, const char* help) {
    return BuildCounter().Name(name).Help(help).Register(r).Add({});
}

// One counter per value of `label`, in the order of the enum it stands for.
template <std::size_t N>
void labelled(prometheus::Registry& r, const char* name, const char* help, const char* label,
              const char* const (&values)[N], prometheus::Counter* (&out)[N]) {
    // N is deduced from both arrays, so a list of values whose length differs from that of the
    // pointer array does not compile. The order of the values is not checked by anything.
    auto& family = BuildCounter().Name(name).Help(help).Register(r);
    // The position is the link to the enum: in refused_, values[1] is "max_per_address" and
    // Refusal::max_per_address is 1. Reordering one without the other would count events under the
    // wrong label.
    for (std::size_t i = 0; i < N; ++i) out[i] = &family.Add({{label, values[i]}});
}

// Observations are in seconds. A boundary is the inclusive upper end of its bucket, so a tick of
// 0.003 s lands in the bucket up to 0.005; what exceeds 2 s goes to the final bucket without an
// end.
prometheus::Histogram& histogram(prometheus::Registry& r, const char* name, const char* help) {
    // From a tenth of a millisecond to two seconds: a tick takes well under
    // a millisecond; a stall of a second is an outage the players notice.
    return BuildHistogram().Name(name).Help(help).Register(r).Add(
        {}, prometheus::Histogram::BucketBoundaries{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                    1, 2});
}

}  // namespace

// Turns a running total into increments: totals of 5, 8 and 8 in turn add 5, 3 and nothing. If the
// total falls back, say from 8 to 2, nothing is added but seen becomes 2, so a following 4 adds 2.
void ServerMetrics::FollowedCounter::follow(double now) {
    // A Prometheus counter may only rise, hence the test before the difference is added.
    if (now > seen) counter->Increment(now - seen);
    seen = now;
}

// Constructing this registers the series, so it must happen once per registry; sample() sees to
// that by testing file_store_ first.
struct ServerMetrics::FileStoreMetrics {
    explicit FileStoreMetrics(prometheus::Registry& r)
        : batches{&counter(r, "gridlark_store_write_batches_total",
                           "Transactions in which the store's writer wrote changed chunks")},
          rows{&counter(r, "gridlark_store_written_rows_total", "Chunk rows the store's writer wrote")},
          failures{&counter(r, "gridlark_store_write_failures_total",
                            "Writes the store refused (a full disk, a read-only or damaged file); what they held "
                            "stays in memory and is tried again every second")},
          unwritten(gauge(r, "gridlark_store_unwritten_chunks", "Changed chunks not written to the store yet")),
          oldest_unwritten(gauge(r, "gridlark_store_oldest_unwritten_seconds",
                                 "How long the oldest change not written to the store yet has waited: what a "
                                 "crash now would lose")) {}

    // The braces in the constructor set just the counter pointer, so seen starts at 0 and the
    // first follow() adds all the store has counted until then.
    FollowedCounter batches;
    FollowedCounter rows;
    FollowedCounter failures;
    prometheus::Gauge& unwritten;
    prometheus::Gauge& oldest_unwritten;
};

struct ServerMetrics::RedisMetrics {
    explicit RedisMetrics(prometheus::Registry& r)
        : up(gauge(r, "gridlark_redis_up",
                   "1 while actions reach Redis, 0 while they cannot (they are dropped meanwhile)")),
          transactions{&counter(r, "gridlark_redis_transactions_total",
                                "Transactions that wrote players' actions to Redis")},
          conflicts{&counter(r, "gridlark_redis_conflicts_total",
                             "Transactions Redis refused because a chunk they read had changed meanwhile (another "
                             "server's action); each is tried again")},
          dropped{&counter(r, "gridlark_redis_dropped_actions_total",
                           "Actions given up: Redis unreachable, too many conflicts or actions waiting, the world "
                           "full, or the server stopping")} {}

    // Set anew at each sample rather than followed, since the connection can come back as well as
    // go.
    prometheus::Gauge& up;
    FollowedCounter transactions;
    FollowedCounter conflicts;
    FollowedCounter dropped;
};

// The references are bound to metrics inside *registry_, which works because registry_ is declared
// ahead of them in the class and members are built in the order of declaration.
ServerMetrics::ServerMetrics(const std::string& address)
    : registry_(std::make_shared<prometheus::Registry>()),
      connected_(gauge(*registry_, "gridlark_players_connected", "Connections open, joined or not")),
      joined_(gauge(*registry_, "gridlark_players_joined", "Connections that have joined the game")),
      sent_bytes_(counter(*registry_, "gridlark_sent_bytes_total", "Bytes queued for the players")),
      sent_messages_(counter(*registry_, "gridlark_sent_messages_total",
                             "Messages queued for the players, each batch of news counted once")),
      tick_seconds_(histogram(*registry_, "gridlark_tick_duration_seconds", "Time the tick took")),
      stall_seconds_(histogram(*registry_, "gridlark_loop_stall_seconds",
                               "How late the game loop woke, over 10 ms, each time it was")),
      held_chunks_(gauge(*registry_, "gridlark_held_chunks", "Chunks some player is kept up to date on")),
      cached_chunks_(gauge(*registry_, "gridlark_cached_chunks",
                              "Chunks the world holds in memory (a Redis world: the watched chunks whose latest "
                              "form it knows)")),
      stored_chunks_(gauge(*registry_, "gridlark_stored_chunks",
                           "Changed chunks the world stores (a Redis world: those of all its servers, as last "
                           "heard); at --max-chunks actions on new ground are dropped")),
      send_queue_bytes_(gauge(*registry_, "gridlark_send_queue_bytes",
                              "Bytes waiting to be sent to the players, all send queues together")),
      largest_send_queue_bytes_(gauge(*registry_, "gridlark_largest_send_queue_bytes",
                                      "Bytes waiting to be sent to the one player with the most waiting")) {
    labelled(*registry_, "gridlark_connections_refused_total",
             "Connections refused: the server full, or a limit of the address (connections at once, new "
             "connections a minute) reached, or out of file descriptors",
             "reason", {"max_players", "max_per_address", "connections_per_minute", "out_of_descriptors"}, refused_);
    labelled(*registry_, "gridlark_actions_total", "Actions applied to the world", "kind",
             {"open", "flag", "clear_at"}, actions_);
    labelled(*registry_, "gridlark_dropped_requests_total",
             "Requests of players turned down: too far from the cursor, over the player's budget, over its "
             "address's budget of new ground, or out of order",
             "reason", {"too_far", "over_budget", "new_ground_budget", "out_of_order"}, dropped_);
    // The 1 is the number of threads answering scrapes. The constructor starts listening at once
    // and throws if it cannot, and the registry is attached after the metrics above are in place.
    // The exposer holds the registry weakly, so registry_ is what keeps it alive.
    exposer_ = std::make_unique<prometheus::Exposer>(address, 1);
    // The web server matches a handler's path as a prefix; "$" anchors it,
    // so that /metrics is served and /metrics/anything is not found.
    exposer_->RegisterCollectable(registry_, "/metrics$");
}

// Defined here because the unique_ptr members need the complete types of the exposer and the two
// store structs, which the header merely declares.
ServerMetrics::~ServerMetrics() = default;

// With port 0 in the address, this gives the port the system picked. It returns 0 when nothing is
// listening.
int ServerMetrics::port() const {
    const auto ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

// The enum value is the index into the array that labelled() filled; count lets several refusals
// be added in one call.
void ServerMetrics::refused(Refusal why, double count) { refused_[static_cast<int>(why)]->Increment(count); }
void ServerMetrics::action(Action kind) { actions_[static_cast<int>(kind)]->Increment(); }
void ServerMetrics::dropped(Drop why) { dropped_[static_cast<int>(why)]->Increment(); }

void ServerMetrics::sample(const World& world, const SessionsById& sessions) {
    cached_chunks_.Set(static_cast<double>(world.cached_chunks()));
    stored_chunks_.Set(static_cast<double>(world.stored_chunks()));

    // One pass gives both figures: queues of 100, 700 and 200 bytes report a sum of 1000 and a
    // largest of 700. Without sessions both gauges go to 0.
    std::size_t queued = 0;
    std::size_t largest = 0;
    for (const auto& entry : sessions) {
        const std::size_t bytes = entry.second->queued_bytes();
        queued += bytes;
        largest = std::max(largest, bytes);
    }
    send_queue_bytes_.Set(static_cast<double>(queued));
    largest_send_queue_bytes_.Set(static_cast<double>(largest));

    // Read once, so that the figures set below come from the same snapshot.
    const StoreStats store = world.store_stats();
    switch (store.kind) {
        // A world in memory has no store figures of its own, so no further series are registered
        // for it.
        case StoreStats::Kind::memory: break;
        case StoreStats::Kind::file:
            if (!file_store_) file_store_ = std::make_unique<FileStoreMetrics>(*registry_);
            file_store_->batches.follow(static_cast<double>(store.write_batches));
            file_store_->rows.follow(static_cast<double>(store.written_chunks));
            file_store_->failures.follow(static_cast<double>(store.write_failures));
            file_store_->unwritten.Set(static_cast<double>(store.unwritten_chunks));
            file_store_->oldest_unwritten.Set(store.oldest_unwritten.count());
            break;
        case StoreStats::Kind::redis:
            // Later samples reuse the object, and with it the totals already seen; a new one would
            // register the series again and count from 0.
            if (!redis_) redis_ = std::make_unique<RedisMetrics>(*registry_);
            redis_->up.Set(store.connected ? 1 : 0);
            redis_->transactions.follow(static_cast<double>(store.transactions));
            redis_->conflicts.follow(static_cast<double>(store.conflicts));
            redis_->dropped.follow(static_cast<double>(store.dropped_actions));
            break;
    }
}

}  // namespace gk::server
