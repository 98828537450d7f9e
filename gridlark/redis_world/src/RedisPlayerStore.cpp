/*
 * Keeps players' records and their ranking in Redis over one asynchronous connection. A record is
 * a hash that load() reads in one command; the ranking is a sorted set, and write() adds to both
 * in a single transaction. Results come back through callbacks, which run at once, inside the
 * call, when a command cannot be sent. Callbacks that would use the store or call a caller back
 * first check a weak pointer to alive_, so a reply that comes while the store is being destroyed
 * does nothing.
 */
#include <gk/redis_world/RedisPlayerStore.h>

#include <cstdlib>

#include <hiredis/hiredis.h>

#include <boost/log/trivial.hpp>

namespace gk::server {

namespace {

// The length comes from the reply, so a value with a zero byte in it stays whole. A nil reply has
// no str and gives an empty text.
std::string text_of(const redisReply& reply) { return reply.str ? std::string(reply.str, reply.len) : ""; }

std::int64_t number_of(const redisReply& reply) {
    // INCR-like commands answer with an integer, HMGET and ZSCORE with text such as "42". A field
    // never written is nil and counts as 0.
    if (reply.type == REDIS_REPLY_INTEGER) return reply.integer;
    if (reply.type == REDIS_REPLY_STRING) return std::strtoll(text_of(reply).c_str(), nullptr, 10);
    return 0;
}

// HMGET's answer for the fields below, in their order.
const RedisCommand RECORD_FIELDS = {"name", "score", "opens", "mines", "flags", "x", "y"};

}  // namespace

RedisPlayerStore::RedisPlayerStore(boost::asio::io_service& io, const RedisEndpoint& endpoint, RedisKeys keys)
    : keys_(std::move(keys)), connection_(std::make_unique<RedisConnection>(io, endpoint, "players")) {
    connection_->start();
}

RedisPlayerStore::~RedisPlayerStore() {
    // alive_ goes first: hiredis calls pending callbacks with a null reply while a connection is
    // freed, and they must find the store expired by then.
    alive_.reset();
    connection_.reset();
}

void RedisPlayerStore::load(const std::string& key, LoadDone done) {
    RedisCommand hmget{"HMGET", keys_.player(key)};
    hmget.insert(hmget.end(), RECORD_FIELDS.begin(), RECORD_FIELDS.end());
    std::weak_ptr<int> alive = alive_;
    const bool sent = connection_->command(hmget, [alive, key, done](const redisReply* reply) {
        if (alive.expired()) return;
        // Redis answers with one element per field asked for, nil where there is none, so an
        // unknown player gives a full array too. The name decides: without it the record counts as
        // absent, even if it has counts.
        if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != RECORD_FIELDS.size() ||
            reply->element[0]->type != REDIS_REPLY_STRING) {
            done(std::nullopt);
            return;
        }
        PlayerRecord r;
        r.key = key;
        r.name = text_of(*reply->element[0]);
        r.counts.score = number_of(*reply->element[1]);
        r.counts.opens = number_of(*reply->element[2]);
        r.counts.mines = number_of(*reply->element[3]);
        r.counts.flags = number_of(*reply->element[4]);
        r.x = static_cast<int>(number_of(*reply->element[5]));
        r.y = static_cast<int>(number_of(*reply->element[6]));
        done(std::move(r));
    });
    if (!sent) done(std::nullopt);
}

void RedisPlayerStore::write(const std::vector<PlayerUpdate>& updates) {
    if (updates.empty()) return;
    // One transaction: the ranking never disagrees with the records.
    bool sent = connection_->command({"MULTI"}, {});
    for (const PlayerUpdate& u : updates) {
        const std::string record = keys_.player(u.key);
        const PlayerCounts& a = u.added;
        RedisCommand hset{"HSET", record};
        if (!u.name.empty()) hset.insert(hset.end(), {"name", u.name});
        if (u.position) hset.insert(hset.end(), {"x", std::to_string(u.position->first), "y",
                                                 std::to_string(u.position->second)});
        // The command and the key are two words already. HSET without a field is an error, and an
        // error while queueing makes EXEC refuse the whole transaction.
        if (hset.size() > 2) sent = sent && connection_->command(hset, {});
        const std::pair<const char*, std::int64_t> counts[] = {
            {"score", a.score}, {"opens", a.opens}, {"mines", a.mines}, {"flags", a.flags}};
        // Additions, not totals, so two updates of one player in a batch add up: +3 and +4 on a
        // score of 10 give 17, in the record and in the ranking.
        for (const auto& [field, added] : counts)
            sent = sent && connection_->command({"HINCRBY", record, field, std::to_string(added)}, {});
        sent = sent && connection_->command({"ZINCRBY", keys_.ranking(), std::to_string(a.score), u.key}, {});
    }
    const std::size_t count = updates.size();
    sent = sent && connection_->command({"EXEC"}, [count](const redisReply* reply) {
        if (!reply || reply->type != REDIS_REPLY_ARRAY)
            BOOST_LOG_TRIVIAL(error) << "Redis did not take " << count << " players' updates"
                                     << (reply ? ": " + text_of(*reply) : std::string());
    });
    if (!sent) BOOST_LOG_TRIVIAL(error) << "Redis is unreachable: " << count << " players' updates are lost";
}

void RedisPlayerStore::ranking(const std::string& key, int count, RankingDone done) {
    // Three steps, each on the answers of the one before: the best keys
    // with their scores and the player's own score; the count of better
    // scores (ties share the better place); the best players' names.
    struct Asking {
        RankingView view;
        std::vector<std::string> keys;
        bool ranked = false;
        std::size_t names_missing = 0;
    };
    auto asking = std::make_shared<Asking>();
    std::weak_ptr<int> alive = alive_;

    auto ask_names = [alive, asking, this, done] {
        if (asking->keys.empty()) return done(asking->view);
        asking->names_missing = asking->keys.size();
        for (std::size_t i = 0; i < asking->keys.size(); ++i) {
            const bool sent = connection_->command(
                {"HGET", keys_.player(asking->keys[i]), "name"}, [alive, asking, i, done](const redisReply* name) {
                    if (alive.expired()) return;
                    if (name && name->type == REDIS_REPLY_STRING) asking->view.top[i].name = text_of(*name);
                    if (--asking->names_missing == 0) done(asking->view);
                });
            // The name not asked for never counts down, so names_missing cannot reach 0 through
            // the replies still to come, and done is not run a second time by them.
            if (!sent) return done(asking->view);
        }
    };
    auto ask_place = [alive, asking, this, ask_names] {
        if (!asking->ranked) return ask_names();
        // The "(" leaves out the player's own score. With scores 50, 40, 40 and 10, a player at 40
        // has one above and is second, as is the other; the one at 10 is fourth.
        const bool sent = connection_->command(
            {"ZCOUNT", keys_.ranking(), "(" + std::to_string(asking->view.own_score), "+inf"},
            [alive, asking, ask_names](const redisReply* above) {
                if (alive.expired()) return;
                if (above && above->type == REDIS_REPLY_INTEGER) asking->view.own_rank = above->integer + 1;
                ask_names();
            });
        if (!sent) ask_names();
    };

    // The end index is inclusive: a count of 10 asks for 0 to 9. The count must be at least 1,
    // because Redis takes an end of -1 for the last entry.
    bool sent = connection_->command({"ZREVRANGE", keys_.ranking(), "0", std::to_string(count - 1), "WITHSCORES"},
                                   [asking](const redisReply* reply) {
                                       if (!reply || reply->type != REDIS_REPLY_ARRAY) return;
                                       for (std::size_t i = 0; i + 1 < reply->elements; i += 2) {
                                           asking->keys.push_back(text_of(*reply->element[i]));
                                           asking->view.top.push_back(
                                               RankedPlayer{"", number_of(*reply->element[i + 1])});
                                       }
                                   });
    // Sent without waiting for the first answer. Redis answers one connection in order, so keys
    // and top are filled when ask_place runs.
    sent = sent && connection_->command({"ZSCORE", keys_.ranking(), key},
                                      [alive, asking, ask_place](const redisReply* reply) {
                                          if (alive.expired()) return;
                                          asking->ranked = reply && reply->type == REDIS_REPLY_STRING;
                                          if (asking->ranked) asking->view.own_score = number_of(*reply);
                                          ask_place();
                                      });
    if (!sent) done(RankingView{});
}

}  // namespace gk::server
