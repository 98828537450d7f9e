#include "ServerMetrics.h"

#include <prometheus/exposer.h>
#include <prometheus/registry.h>

namespace gk::server {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

prometheus::Gauge& gauge(prometheus::Registry& r, const char* name, const char* help) {
    return BuildGauge().Name(name).Help(help).Register(r).Add({});
}

prometheus::Counter& counter(prometheus::Registry& r, const char* name, const char* help) {
    return BuildCounter().Name(name).Help(help).Register(r).Add({});
}

// One counter per value of `label`, in the order of the enum it stands for.
void labelled(prometheus::Registry& r, const char* name, const char* help, const char* label,
              const char* const (&values)[3], prometheus::Counter* (&out)[3]) {
    auto& family = BuildCounter().Name(name).Help(help).Register(r);
    for (int i = 0; i < 3; ++i) out[i] = &family.Add({{label, values[i]}});
}

prometheus::Histogram& histogram(prometheus::Registry& r, const char* name, const char* help) {
    // From a tenth of a millisecond to two seconds: a tick takes well under
    // a millisecond; a stall of a second is an outage the players notice.
    return BuildHistogram().Name(name).Help(help).Register(r).Add(
        {}, prometheus::Histogram::BucketBoundaries{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                    1, 2});
}

}  // namespace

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
      held_chunks_(gauge(*registry_, "gridlark_held_chunks", "Chunks some player is kept up to date on")) {
    labelled(*registry_, "gridlark_connections_refused_total", "Connections refused", "reason",
             {"max_players", "max_per_address", "out_of_descriptors"}, refused_);
    labelled(*registry_, "gridlark_actions_total", "Actions applied to the world", "kind",
             {"open", "flag", "clear_at"}, actions_);
    labelled(*registry_, "gridlark_dropped_requests_total", "Requests of players turned down", "reason",
             {"too_far", "over_budget", "out_of_order"}, dropped_);
    exposer_ = std::make_unique<prometheus::Exposer>(address, 1);
    // The web server matches a handler's path as a prefix; "$" anchors it,
    // so that /metrics is served and /metrics/anything is not found.
    exposer_->RegisterCollectable(registry_, "/metrics$");
}

ServerMetrics::~ServerMetrics() = default;

int ServerMetrics::port() const {
    const auto ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

void ServerMetrics::refused(Refusal why, double count) { refused_[static_cast<int>(why)]->Increment(count); }
void ServerMetrics::action(Action kind) { actions_[static_cast<int>(kind)]->Increment(); }
void ServerMetrics::dropped(Drop why) { dropped_[static_cast<int>(why)]->Increment(); }

}  // namespace gk::server
