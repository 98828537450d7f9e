/*
 * Runs players' actions on a world that several servers share through Redis. An action goes into
 * the queue of its ground, or to the server that holds the ground's lease; dispatch() turns the
 * head of a queue into a job on a free connection. A job watches and reads chunks, plays its
 * actions in memory and writes the changes with EXEC, starting again if a chunk changed meanwhile.
 * Leases only keep servers from colliding; WATCH keeps the writes correct. Chunk versions order
 * what watchers are told. Callbacks check alive_ and look jobs up by id, as either may be gone
 * when a reply comes.
 */
#include <gk/redis_world/RedisWorld.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>

#include <boost/log/trivial.hpp>

#include <hiredis/hiredis.h>

#include <gk/errors/Error.h>
#include <gk/world/Visibility.h>

namespace gk::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// inspect() blocks its caller, so this bounds how long a silent Redis can hold it up.
constexpr auto INSPECT_TIMEOUT = std::chrono::milliseconds(2000);

long long chebyshev(const Coordinates& a, const Coordinates& b) {
    // Widened before subtracting, since the difference of two far coordinates may not fit an int.
    // The larger of the two distances counts: (0, 0) and (3, -5) are 5 apart.
    return std::max(std::llabs(static_cast<long long>(a.x()) - b.x()),
                    std::llabs(static_cast<long long>(a.y()) - b.y()));
}

std::string text_of(const redisReply& reply) { return reply.str ? std::string(reply.str, reply.len) : ""; }

// Names this server's leases and inbox: random, so that a server started
// again never takes its predecessor's leases or messages for its own.
std::string new_token() {
    std::random_device random;
    // Two numbers of eight hex digits each, and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

InboxMessage::Outcome inbox_outcome(RedisWorld::Outcome outcome) {
    switch (outcome) {
    case RedisWorld::Outcome::committed: return InboxMessage::Outcome::committed;
    case RedisWorld::Outcome::unchanged: return InboxMessage::Outcome::unchanged;
    case RedisWorld::Outcome::dropped: break;
    }
    // Outside the switch, so a value that matches no case also ends as dropped.
    return InboxMessage::Outcome::dropped;
}

RedisWorld::Outcome world_outcome(InboxMessage::Outcome outcome) {
    switch (outcome) {
    case InboxMessage::Outcome::committed: return RedisWorld::Outcome::committed;
    case InboxMessage::Outcome::unchanged: return RedisWorld::Outcome::unchanged;
    case InboxMessage::Outcome::dropped: break;
    }
    return RedisWorld::Outcome::dropped;
}

}  // namespace

// Blocks while it talks to Redis, before the asynchronous connections exist. for_new_world counts
// only if the world has no settings yet. Throws StoreError when Redis answers with an error or
// holds settings that do not decode.
std::unique_ptr<RedisWorld> RedisWorld::open(asio::io_service& io, const RedisWorldAddress& address,
                                             const WorldSettings& for_new_world, Limits limits) {
    const RedisEndpoint endpoint = resolve_redis(address);
    RedisSyncConnection redis(endpoint, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            RedisConnection::CONNECT_TIMEOUT));
    const RedisKeys keys(address.name);
    const std::string where = "world '" + address.name + "' at " + endpoint.shown;
    // Only error replies throw. A nil passes through, because two of the callers below have a use
    // for it: SET with NX gives nil when the settings exist, and GET does when no chunk was
    // counted yet.
    auto must = [&](const RedisValue& value, const char* what) {
        if (value.type == RedisValue::Type::error)
            throw StoreError("cannot open " + where + ": " + what + ": " + value.text);
        return value;
    };
    // The first server writes the settings; everyone plays by what is there.
    const RedisValue made = must(redis.command({"SET", keys.settings(), encode_settings(for_new_world), "NX"}),
                                 "writing its settings");
    const RedisValue kept = must(redis.command({"GET", keys.settings()}), "reading its settings");
    WorldSettings settings;
    if (kept.type != RedisValue::Type::string || !decode_settings(kept.text, settings))
        throw StoreError("cannot open " + where + ": " + keys.settings() + " holds no world settings");
    const RedisValue count = must(redis.command({"GET", keys.stored_chunks()}), "counting its chunks");
    const std::uint64_t stored = count.type == RedisValue::Type::string ? std::strtoull(count.text.c_str(), nullptr, 10) : 0;
    // SET with NX answers with a status when it wrote and with nil when the key was there, which
    // tells a new world from an old one.
    if (made.type == RedisValue::Type::status)
        BOOST_LOG_TRIVIAL(info) << "New " << where << ": density " << settings.density << ", variation "
                                << settings.variation;
    else
        BOOST_LOG_TRIVIAL(info) << where << ": " << stored << " stored chunks; it keeps the density "
                                << settings.density << " and variation " << settings.variation
                                << " it was made with";
    return std::make_unique<RedisWorld>(io, endpoint, address.name, settings, stored, limits);
}

RedisWorld::RedisWorld(asio::io_service& io, const RedisEndpoint& endpoint, const std::string& name,
                       WorldSettings settings, std::uint64_t stored_chunks, Limits limits)
    : io_(io),
      endpoint_(endpoint),
      keys_(name),
      settings_(settings),
      ground_(settings),
      limits_(limits),
      stored_count_(stored_chunks),
      token_(new_token()),
      inbox_key_(keys_.inbox(token_)),
      sweep_timer_(io),
      chunk_limit_(limits.max_chunks) {
    std::weak_ptr<int> alive = alive_;
    // The handlers are set on each connection before any is started at the end, so that no coming
    // up or going down is missed.
    reader_ = std::make_unique<RedisConnection>(io_, endpoint_, "reads");
    reader_->set_up_handler([this] { reader_up(); });
    reader_->set_down_handler([this](const std::string&) { reader_was_down_ = true; });
    for (std::size_t i = 0; i < CONNECTIONS; ++i) {
        pool_.push_back(std::make_unique<RedisConnection>(io_, endpoint_, "actions " + std::to_string(i + 1)));
        pool_.back()->set_down_handler([this](const std::string&) {
            // One lost connection leaves the queues to the others. With the last one gone nothing
            // could start the waiting actions, so their players are told now.
            if (!any_connection_usable()) drop_queued("Redis is unreachable");
        });
        pool_.back()->set_up_handler([this] { dispatch(); });
    }
    pool_jobs_.assign(CONNECTIONS, 0);
    channels_ = std::make_unique<RedisChannels>(io_, endpoint_, "chunk updates", keys_.quiet_channel("chunks"));
    channels_->set_message_handler([this](const std::string&, const std::string& payload) { chunk_message(payload); });
    channels_->set_ready_handler([this](const std::string& channel) { region_ready(channel); });
    channels_->set_down_handler([this] {
        // Updates may be missed while the subscription is down. What was told last is no longer a
        // bar then: tell() accepts any version for such a chunk, even a lower one.
        for (auto& entry : latest_) entry.second.sure = false;
    });

    inbox_ = std::make_unique<RedisConnection>(io_, endpoint_, "inbox");
    inbox_->set_up_handler([this] { read_inbox(); });
    sender_ = std::make_unique<RedisConnection>(io_, endpoint_, "forwarding");

    players_ = std::make_unique<RedisPlayerStore>(io_, endpoint_, keys_);

    reader_->start();
    for (auto& connection : pool_) connection->start();
    channels_->start();
    inbox_->start();
    sender_->start();
}

RedisWorld::~RedisWorld() {
    // Handlers that hiredis calls while the connections are freed find the
    // world gone and do nothing.
    alive_.reset();
    inbox_.reset();
    sender_.reset();
    players_.reset();
    channels_.reset();
    pool_.clear();
    reader_.reset();
}

bool RedisWorld::ready() const {
    // close() frees inbox_, hence the test for null: a closed world is not ready.
    if (!reader_->up() || !channels_->all_ready() || !inbox_ || !inbox_->up() || !sender_->up()) return false;
    for (const auto& connection : pool_)
        if (!connection->up()) return false;
    return true;
}

StoreStats RedisWorld::store_stats() const {
    StoreStats stats;
    stats.kind = StoreStats::Kind::redis;
    // One working connection is enough to run actions, so this asks for less than ready() does.
    stats.connected = std::any_of(pool_.begin(), pool_.end(), [](const auto& connection) { return connection->up(); });
    stats.transactions = counters_.transactions;
    stats.conflicts = counters_.conflicts;
    stats.dropped_actions = counters_.dropped;
    return stats;
}

bool RedisWorld::any_connection_usable() const {
    for (const auto& connection : pool_)
        if (connection->usable()) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Actions

void RedisWorld::apply(const Action& action) {
    // After close() an action is ignored without a report or a count.
    if (closed_) return;
    ++counters_.actions;
    if (!any_connection_usable()) {
        refuse(action, Origin{}, "Redis is unreachable");
        return;
    }
    take(action, Origin{});
}

// An action of this server's players, or one another server sent: to the
// owner of its ground when that is another server, else into the queue of
// its ground here.
void RedisWorld::take(const Action& action, Origin origin) {
    const Coordinates target = utils::to_chunk_coordinates(Coordinates(action.x, action.y));
    const Coordinates key = ground_of(target);
    // An action sent on MAX_HOPS times runs here whoever owns the ground. Without that limit two
    // servers that each believe the other to be the owner could pass it back and forth.
    if (origin.hops < MAX_HOPS)
        if (const std::string* owner = other_owner(key)) {
            forward(action, *owner, std::move(origin));
            return;
        }
    std::deque<Waiting>& ground = grounds_[key];
    // Bounds the queue of one ground, so a crowded ground refuses its own actions and leaves room
    // for the others.
    if (ground.size() >= limits_.max_waiting_per_ground) {
        refuse(action, origin, std::to_string(ground.size()) + " actions are waiting on that ground already");
        return;
    }
    // The number grows over all grounds, which lets may_start() tell which of two neighbouring
    // grounds' actions came first.
    ground.push_back(Waiting{action, target, ++next_seq_, std::move(origin)});
    ++waiting_;
    dispatch();
}

void RedisWorld::refuse(const Action& action, const Origin& origin, const std::string& why) {
    log_drop(action, why);
    const ActionResult result{ActionResult::Status::unavailable};
    // The server the action came from counts it and tells its player when the answer arrives, so
    // neither is done here.
    if (origin.remote()) {
        answer(origin, Outcome::dropped, result);
        return;
    }
    ++counters_.dropped;
    if (observer_) observer_(action, Outcome::dropped);
    report(action, result);
}

Coordinates RedisWorld::ground_of(const Coordinates& chunk) {
    // Shifted by half a ground, so that chunk 0 is at the centre of ground 0.
    const auto floor_div = [](long long a) {
        a += GROUND_CHUNKS / 2;
        // Rounds down, where plain division rounds towards zero and would make ground 0 too wide.
        // If GROUND_CHUNKS were 5, chunks -2 to 2 would be ground 0: chunk -3 shifts to -1 and
        // gives -((1 + 4) / 5) = -1, chunk 2 shifts to 4 and gives 0.
        return int(a >= 0 ? a / GROUND_CHUNKS : -((-a + GROUND_CHUNKS - 1) / GROUND_CHUNKS));
    };
    return Coordinates(floor_div(chunk.x()), floor_div(chunk.y()));
}

// The order within the action's own ground is not checked here: dispatch() takes from the head of
// a queue and stops at the first action that may not start.
bool RedisWorld::may_start(const Waiting& w) const {
    for (const auto& entry : jobs_)
        for (const Coordinates& other : entry.second->targets)
            if (chebyshev(other, w.target) <= OVERLAP_CHUNKS) return false;
    // An action of a ground next door that came first and may overlap goes
    // first. Grounds are as wide as the overlap, so only the 3x3 around
    // can hold one.
    const Coordinates home = ground_of(w.target);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            if (!dx && !dy) continue;
            auto ground = grounds_.find(Coordinates(home.x() + dx, home.y() + dy));
            if (ground == grounds_.end()) continue;
            for (const Waiting& other : ground->second) {
                // Queues are in order of seq, so the rest of this one came later too.
                if (other.seq > w.seq) break;
                if (chebyshev(other.target, w.target) <= OVERLAP_CHUNKS) return false;
            }
        }
    return true;
}

// Starts, for every ground with actions waiting and while connections are
// free, one transaction with the actions at the head of its queue that may
// run now: none of their chunks can overlap those of a transaction under
// way or of an action of a ground next door that came before. So an action
// waits only behind actions on its own ground, and a busy ground's actions
// go in batches, one transaction each.
void RedisWorld::dispatch() {
    // start_job() can fail at once and end in finish(), which calls dispatch() again. The inner
    // call returns here, and the outer loop makes another round because a job was started.
    if (dispatching_ || closed_) return;
    dispatching_ = true;
    for (bool started = true; started && waiting_ > 0;) {
        started = false;
        // The keys are copied because starting a job can add and remove grounds; each is looked up
        // again before use.
        std::vector<Coordinates> grounds;
        grounds.reserve(grounds_.size());
        for (const auto& entry : grounds_) grounds.push_back(entry.first);
        for (const Coordinates& key : grounds) {
            std::size_t free = CONNECTIONS;
            // A connection carries one job at a time, since WATCH and MULTI belong to the
            // connection: two jobs on one would mix their watches. A job id of 0 marks it idle.
            for (std::size_t i = 0; i < CONNECTIONS; ++i)
                if (pool_jobs_[i] == 0 && pool_[i]->usable()) {
                    free = i;
                    break;
                }
            if (free == CONNECTIONS) break;
            auto ground = grounds_.find(key);
            if (ground == grounds_.end()) continue;
            std::vector<Waiting> batch;
            for (const Waiting& w : ground->second) {
                // Stops instead of skipping, so actions on one ground run in the order they came.
                // Actions of the batch may overlap each other, as they are played one after
                // another in one transaction.
                if (batch.size() == MAX_BATCH || !may_start(w)) break;
                batch.push_back(w);
            }
            if (batch.empty()) continue;
            // Taken out of the queue and counted off before the job starts, because start_job()
            // may run handlers that change grounds_ and make this iterator invalid.
            ground->second.erase(ground->second.begin(), ground->second.begin() + std::ptrdiff_t(batch.size()));
            if (ground->second.empty()) grounds_.erase(ground);
            waiting_ -= batch.size();
            start_job(std::move(batch), free);
            started = true;
        }
    }
    dispatching_ = false;
}

void RedisWorld::start_job(std::vector<Waiting> batch, std::size_t connection) {
    auto job = std::make_unique<Job>();
    job->id = ++next_job_id_;
    job->ground = ground_of(batch.front().target);
    for (Waiting& w : batch) {
        job->actions.push_back(std::move(w.action));
        job->targets.push_back(w.target);
        job->origins.push_back(std::move(w.origin));
    }
    job->connection = connection;
    // Moving the pointer into jobs_ does not move the job, so the reference stays good.
    // begin_attempt() comes last because it may fail at once and free the job.
    Job& started = *job;
    pool_jobs_[connection] = job->id;
    jobs_.emplace(job->id, std::move(job));
    begin_attempt(started);
}

void RedisWorld::begin_attempt(Job& job) {
    ++job.attempts;
    ++counters_.attempts;
    // Nothing of an earlier attempt may be kept: EXEC has ended its watches, so a change to those
    // chunks would go unnoticed.
    job.fetched.clear();
    job.writes.clear();
    job.owner.clear();
    job.owner_read = false;
    job.take_lease = false;
    std::vector<Coordinates> chunks;
    for (const Coordinates& target : job.targets) {
        // Reads two rings around each target in advance. make_chunk() needs the neighbours of a
        // chunk, so this lets play spread one chunk from the target without a second read.
        const std::vector<Coordinates> around = chunks_around(target, 2);
        chunks.insert(chunks.end(), around.begin(), around.end());
    }
    fetch(job, chunks, true);
}

// WATCHes and reads chunks, and with `with_lease` the ground's lease first.
void RedisWorld::fetch(Job& job, const std::vector<Coordinates>& chunks, bool with_lease) {
    RedisCommand watch{"WATCH"}, mget{"MGET"};
    std::vector<Coordinates> wanted;
    std::unordered_set<Coordinates, utils::SpreadCoordinatesHash> seen;
    for (const Coordinates& c : chunks) {
        // Leaves out chunks off the board, those this attempt has read and duplicates, as the
        // targets of a batch usually lie close together.
        if (!utils::chunk_on_board(c) || job.fetched.count(c) || !seen.insert(c).second) continue;
        watch.push_back(keys_.chunk(c));
        mget.push_back(keys_.chunk(c));
        wanted.push_back(c);
    }
    // Nothing new to read means another round would stop at the same place, so the job ends rather
    // than going round for ever.
    if (wanted.empty()) {
        fail(job, "a chunk could not be read");
        return;
    }
    RedisConnection& connection = *pool_[job.connection];
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t id = job.id;
    const std::string lease = keys_.ground_owner(job.ground);
    // With the lease watched as well, EXEC also refuses if another server takes the ground after
    // this read.
    if (with_lease) watch.push_back(lease);
    // WATCH first: a change after it, before EXEC, makes EXEC refuse. The
    // lease's reply comes before the chunks'.
    bool sent = connection.command(watch, {});
    if (with_lease)
        sent = sent && connection.command({"GET", lease}, [this, alive, id](const redisReply* reply) {
                   if (alive.expired()) return;
                   // The job is looked up by its id because it may have ended before the reply
                   // came. A null reply needs no handling here: the MGET behind it meets the same
                   // loss and fails the job.
                   auto it = jobs_.find(id);
                   if (it == jobs_.end() || !reply) return;
                   it->second->owner = reply->type == REDIS_REPLY_STRING ? text_of(*reply) : std::string();
                   it->second->owner_read = true;
               });
    sent = sent && connection.command(mget, [this, alive, id, wanted](const redisReply* reply) {
               if (!alive.expired()) fetched(id, wanted, reply);
           });
    // If only some of the commands went out, their replies will find no job under this id and do
    // nothing.
    if (!sent) fail(job, "Redis is unreachable");
}

void RedisWorld::fetched(std::uint64_t id, const std::vector<Coordinates>& chunks, const redisReply* reply) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Job& job = *it->second;
    if (!reply) {
        fail(job, "lost Redis");
        return;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
        fail(job, "Redis refused to read: " + text_of(*reply));
        return;
    }
    if (!read_chunks(*reply, chunks, job.fetched)) {
        fail(job, "Redis holds a chunk that is not one");
        return;
    }
    // On false the job has been finished and freed, so it must not be touched again.
    if (!settle_lease(job)) return;
    compute(job);
}

// After the first read of an attempt: a lease of another server sends the
// actions that may still travel to it; a free one or this server's is
// taken or renewed by the job's EXEC when less than half of it is left.
bool RedisWorld::settle_lease(Job& job) {
    // Decided once per attempt, not again after reads of more chunks.
    if (!job.owner_read) return true;
    job.owner_read = false;
    if (job.owner.empty() || job.owner == token_) {
        // Renewing at half time spares most transactions the extra write and still leaves a
        // margin. With a lease of 10 s, one with 6 s left is kept as it is and one with 4 s left
        // is renewed.
        job.take_lease = !holds_lease(job.ground, LEASE / 2);
        return true;
    }
    // Until this record runs out, take() sends new actions for the ground on without asking Redis.
    // Afterwards the lease is read again.
    owners_[job.ground] = Owner{job.owner, Clock::now() + OWNER_RECHECK};
    // What waits on that ground goes too, without a read of its own.
    auto waiting = grounds_.find(job.ground);
    if (waiting != grounds_.end()) {
        std::deque<Waiting> stay;
        for (Waiting& w : waiting->second) {
            // An action that has used up its hops stays in the queue to be run here, in its old
            // order.
            if (w.origin.hops < MAX_HOPS)
                forward(w.action, job.owner, std::move(w.origin));
            else
                stay.push_back(std::move(w));
        }
        // Only those sent on leave the count: of 5 waiting with 2 that stay, 3 are taken off.
        waiting_ -= waiting->second.size() - stay.size();
        if (stay.empty())
            grounds_.erase(waiting);
        else
            waiting->second.swap(stay);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < job.actions.size(); ++i) {
        if (job.origins[i].hops < MAX_HOPS) {
            forward(job.actions[i], job.owner, std::move(job.origins[i]));
            continue;
        }
        // Sent on often enough: run here; the WATCH keeps it sound.
        job.actions[kept] = std::move(job.actions[i]);
        job.targets[kept] = job.targets[i];
        job.origins[kept] = std::move(job.origins[i]);
        ++kept;
    }
    job.actions.resize(kept);
    job.targets.resize(kept);
    job.origins.resize(kept);
    // take_lease is still false here, so the actions left run without touching the other server's
    // lease.
    if (kept > 0) return true;
    // The connection goes to another job next, and watches left on it could make that job's EXEC
    // refuse for no reason. The finish has no actions left to report; it frees the connection and
    // the job.
    pool_[job.connection]->command({"UNWATCH"}, {});
    finish(job, Outcome::committed);
    return false;
}

// Fills into with one entry per chunk, in the order of the reply. On false into may hold the
// chunks read before the bad one.
bool RedisWorld::read_chunks(const redisReply& reply, const std::vector<Coordinates>& chunks,
                             FetchedChunks& into) const {
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != chunks.size()) return false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const redisReply& value = *reply.element[i];
        Fetched f;
        if (value.type == REDIS_REPLY_STRING) {
            if (!decode_stored_chunk(value.str, value.len, f.chunk, f.version)) {
                BOOST_LOG_TRIVIAL(error) << "Redis key " << keys_.chunk(chunks[i]) << " holds " << value.len
                                         << " bytes, not a chunk";
                return false;
            }
            f.stored = true;
        } else {
            // Redis holds no chunk that was never changed, so its mines are generated from the
            // settings, the same on each server. stored stays false, which later decides whether a
            // write counts as a new chunk.
            f.chunk = ground_.mines(chunks[i]);
        }
        into[chunks[i]] = f;
    }
    return true;
}

// The board calls this while play() runs, when it needs a chunk it does not have. Nothing can be
// read from Redis in the middle of that, so the missing chunks are listed and the exception takes
// the control back to compute().
Chunk RedisWorld::make_chunk(const Job& job, const Coordinates& c, std::vector<Coordinates>& missing) const {
    const std::vector<Coordinates> around = chunks_around(c, 1);
    const bool complete = std::all_of(around.begin(), around.end(),
                                      [&](const Coordinates& n) { return job.fetched.count(n) != 0; });
    if (!complete) {
        // Read the ring beyond too: a flood that got here may go on.
        for (const Coordinates& n : chunks_around(c, 2))
            if (!job.fetched.count(n)) missing.push_back(n);
        throw MissingChunks{};
    }
    // The numbers of the squares at the edge depend on mines in the chunks next to it, which is
    // why the whole ring must be there first.
    return numbered(job.fetched.at(c).chunk, c,
                    [&job](const Coordinates& n, Chunk&) -> const Chunk& { return job.fetched.at(n).chunk; });
}

void RedisWorld::compute(Job& job) {
    if (closed_) {
        fail(job, "the world is closing");
        return;
    }
    std::vector<Coordinates> missing;
    Game game;
    // The game starts empty for each run and gets its chunks from what the job has read, so it
    // sees one state of the world and leaves no trace if the attempt is given up.
    game.board.set_chunk_maker([this, &job, &missing](const Coordinates& c) { return make_chunk(job, c, missing); });
    std::unordered_set<Coordinates, utils::SpreadCoordinatesHash> updated;
    // The first action that changed each chunk not stored before: the one
    // that makes the world store it.
    std::unordered_map<Coordinates, std::size_t, utils::SpreadCoordinatesHash> first_change;
    // compute() runs again after each extra read, so these are set back, not just sized.
    job.changed.assign(job.actions.size(), false);
    job.refused.assign(job.actions.size(), false);
    job.results.assign(job.actions.size(), ActionResult{});
    for (std::size_t i = 0; i < job.actions.size(); ++i) {
        const Action& a = job.actions[i];
        auto target = job.fetched.find(job.targets[i]);
        // Only the target chunk is checked. A full world still takes actions on chunks it stores,
        // and a refused action does not stop the others of its batch.
        if (target != job.fetched.end() && !target->second.stored && chunk_limit_.refuses_new_chunk(stored_count_)) {
            job.refused[i] = true;
            job.results[i] = ActionResult{ActionResult::Status::full};
            continue;
        }
        try {
            play(game, a);
        } catch (const MissingChunks&) {
            // The game has undone the action; all of them run again from the
            // start with more chunks.
            ++counters_.extra_reads;
            // The lease is not read again but stays watched: a further WATCH adds to the earlier
            // ones. The job may be freed by this call, hence the return.
            fetch(job, missing, false);
            return;
        } catch (const std::exception& e) {
            fail(job, e.what());
            return;
        }
        job.changed[i] = !game.updated_chunks.empty();
        updated.insert(game.updated_chunks.begin(), game.updated_chunks.end());
        // emplace keeps the first entry, so a chunk changed by actions 0 and 2 is credited to
        // action 0.
        for (const Coordinates& c : game.updated_chunks)
            if (!job.fetched.at(c).stored) first_change.emplace(c, i);
        const Game::Tally& tally = game.last_tally;
        job.results[i] = ActionResult{ActionResult::Status::done, tally.opened, tally.hit_mine, tally.flags};
    }

    job.writes.clear();
    for (const Coordinates& c : updated) {
        const Chunk* chunk = static_cast<const Board&>(game.board).find_chunk(c);
        const Fetched& before = job.fetched.at(c);
        // A chunk not stored before is left out when its change is not worth storing. Redis then
        // goes on without it, and it is generated again when next read.
        if (!chunk || (!before.stored && !worth_storing(*chunk, before.chunk))) continue;
        // Each write raises the version by one. Watchers use it to tell newer forms from older, so
        // a write must not repeat or lower it.
        job.writes.push_back(Write{c, *chunk, before.version + 1, !before.stored});
        if (!before.stored) ++job.results[first_change.at(c)].new_chunks;
    }
    // The game may have changed something that was not worth storing. Nothing is kept of it, so
    // the actions are reported as unchanged.
    if (job.writes.empty()) job.changed.assign(job.actions.size(), false);
    // With nothing to write there is no need for EXEC, unless the lease is to be taken.
    if (job.writes.empty() && !job.take_lease) {
        pool_[job.connection]->command({"UNWATCH"}, {});
        finish(job, Outcome::committed);
        return;
    }
    commit(job);
}

// Queues the writes, the count, the messages and the lease in one transaction, so other servers
// hear of a change only if it was made. committed() finds the new count by its place: the SETs
// must stay first and the INCRBY right behind them.
void RedisWorld::commit(Job& job) {
    RedisConnection& connection = *pool_[job.connection];
    std::map<std::pair<int, int>, std::string> messages;
    std::uint64_t new_chunks = 0;
    bool sent = connection.command({"MULTI"}, {});
    for (const Write& w : job.writes) {
        sent = sent && connection.command({"SET", keys_.chunk(w.c), encode_stored_chunk(w.chunk, w.version)}, {});
        // Changes are grouped by region and sent as one message per channel, however many chunks a
        // batch changed there.
        const Coordinates region = RedisKeys::chunk_region(w.c);
        append_chunk_update(messages[{region.x(), region.y()}], w.c, w.chunk, w.version);
        if (w.is_new) ++new_chunks;
    }
    if (new_chunks > 0)
        sent = sent && connection.command({"INCRBY", keys_.stored_chunks(), std::to_string(new_chunks)}, {});
    for (const auto& [region, message] : messages)
        sent = sent && connection.command(
                           {"PUBLISH", keys_.chunk_channel(Coordinates(region.first, region.second)), message}, {});
    if (job.take_lease) {
        // Noted before sending, so this server's record of the lease ends a little before Redis
        // lets it lapse, and never after.
        job.lease_sent = Clock::now();
        sent = sent && connection.command({"SET", keys_.ground_owner(job.ground), token_, "PX",
                                           std::to_string(LEASE.count())},
                                          {});
    }
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t id = job.id;
    sent = sent && connection.command({"EXEC"}, [this, alive, id](const redisReply* reply) {
        if (!alive.expired()) committed(id, reply);
    });
    if (!sent) fail(job, "Redis is unreachable");
}

void RedisWorld::committed(std::uint64_t id, const redisReply* reply) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Job& job = *it->second;
    // EXEC was sent, but whether it ran is unknown. The actions are not tried again, since that
    // could apply them twice.
    if (!reply) {
        fail(job, "lost Redis while writing (the change may have been made)");
        return;
    }
    if (reply->type == REDIS_REPLY_NIL) {
        // A chunk it read changed before EXEC: nothing was written.
        ++counters_.conflicts;
        if (job.attempts >= MAX_ATTEMPTS || closed_) {
            fail(job, "its chunks kept changing under it (" + std::to_string(job.attempts) + " tries)");
            return;
        }
        // Starts over with fresh reads. The actions are played again on the new chunks and may
        // have other results this time.
        begin_attempt(job);
        return;
    }
    if (reply->type != REDIS_REPLY_ARRAY) {
        fail(job, "Redis refused the change: " + text_of(*reply));
        return;
    }
    // A transaction that did no more than take the lease is not counted.
    if (!job.writes.empty()) ++counters_.transactions;
    if (job.take_lease) {
        owners_[job.ground] = Owner{token_, job.lease_sent + LEASE};
        arm_sweep();
    }
    // After the SETs comes the INCRBY, when there were new chunks.
    const std::size_t count_at = job.writes.size();
    const bool counted = std::any_of(job.writes.begin(), job.writes.end(), [](const Write& w) { return w.is_new; });
    // With 3 chunks written, 2 of them new, replies 0 to 2 are the SETs' and reply 3 is the
    // INCRBY's. It is the world's total, other servers' chunks included, so it replaces the local
    // count.
    if (counted && count_at < reply->elements && reply->element[count_at]->type == REDIS_REPLY_INTEGER)
        stored_count_ = static_cast<std::uint64_t>(reply->element[count_at]->integer);
    // Watchers here are told now, without waiting for the published message to come round. When it
    // comes, tell() finds its version already known and ignores it.
    for (const Write& w : job.writes) tell(w.c, w.version, visible_chunk_bytes(w.chunk));
    finish(job, Outcome::committed);
}

// Ends a job in whatever way it went: frees its connection, gives each action its own outcome,
// reports and starts what waits. The job is freed here, so callers must return without touching
// it.
void RedisWorld::finish(Job& job, Outcome outcome) {
    if (job.connection < pool_jobs_.size() && pool_jobs_[job.connection] == job.id) pool_jobs_[job.connection] = 0;
    // Each action's own outcome: written, or it changed nothing stored.
    std::vector<std::pair<Action, Outcome>> ends;
    std::vector<ActionResult> results;
    for (std::size_t i = 0; i < job.actions.size(); ++i) {
        Outcome own = outcome;
        // One committed job can end in three ways: an action that wrote is committed, one that
        // changed nothing is unchanged, and one refused because the world is full is dropped,
        // keeping its status full.
        if (outcome == Outcome::committed && i < job.refused.size() && job.refused[i]) own = Outcome::dropped;
        else if (outcome == Outcome::committed && !(i < job.changed.size() && job.changed[i])) own = Outcome::unchanged;
        ActionResult result = i < job.results.size() ? job.results[i] : ActionResult{};
        // The results were worked out before EXEC. If the write then failed, a result that says
        // done would be wrong, so it becomes unavailable.
        if (own == Outcome::dropped && result.status == ActionResult::Status::done)
            result = ActionResult{ActionResult::Status::unavailable};
        // Another server's action is counted there, when it hears the end.
        if (job.origins[i].remote()) {
            ++counters_.served;
            answer(job.origins[i], own, result);
            continue;
        }
        if (own == Outcome::committed) ++counters_.commits;
        if (own == Outcome::unchanged) ++counters_.unchanged;
        if (own == Outcome::dropped) ++counters_.dropped;
        ends.emplace_back(job.actions[i], own);
        results.push_back(result);
    }
    // Handlers may call back into the world, so the job is removed first and the copies in ends
    // and results are used from here.
    jobs_.erase(job.id);  // job is gone from here on
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (observer_) observer_(ends[i].first, ends[i].second);
        report(ends[i].first, results[i]);
    }
    dispatch();
}

void RedisWorld::fail(Job& job, const std::string& why) {
    // No action is left to name in the log.
    if (job.actions.empty()) {
        finish(job, Outcome::dropped);
        return;
    }
    log_drop(job.actions.front(), why + (job.actions.size() > 1 ? " (with " + std::to_string(job.actions.size() - 1) +
                                                                       " more actions of its transaction)"
                                                                 : std::string()));
    RedisConnection& connection = *pool_[job.connection];
    // Releases the watches of the reads, so that the next job on this connection does not inherit
    // them.
    if (connection.usable()) connection.command({"UNWATCH"}, {});
    finish(job, Outcome::dropped);
}

void RedisWorld::drop_queued(const std::string& why) {
    std::unordered_map<Coordinates, std::deque<Waiting>, utils::SpreadCoordinatesHash> grounds;
    // The queues are emptied before anyone is told, so an action that a handler adds meanwhile
    // goes into a new queue and is not touched by this loop.
    grounds.swap(grounds_);
    waiting_ = 0;
    for (auto& [key, ground] : grounds)
        for (const Waiting& w : ground) refuse(w.action, w.origin, why);
}

// ---------------------------------------------------------------------------
// Grounds other servers own

const std::string* RedisWorld::other_owner(const Coordinates& ground) {
    auto it = owners_.find(ground);
    if (it == owners_.end()) return nullptr;
    // Null means run it here: no owner is known, the record ran out, or this server holds the
    // lease. The pointer leads into owners_ and is good until that entry changes.
    if (Clock::now() >= it->second.until) {
        owners_.erase(it);
        return nullptr;
    }
    return it->second.token == token_ ? nullptr : &it->second.token;
}

// True if this server's own lease lasts longer than left from now. The margin lets callers ask for
// more than holding it at this moment.
bool RedisWorld::holds_lease(const Coordinates& ground, Clock::duration left) const {
    auto it = owners_.find(ground);
    return it != owners_.end() && it->second.token == token_ && Clock::now() + left < it->second.until;
}

void RedisWorld::forward(const Action& action, const std::string& owner, Origin origin) {
    const bool own = !origin.remote();
    if (own) {
        ++counters_.forwarded;
        // Only the first server sets the return address; those that pass the action on keep it. If
        // A sends to B and B on to C, the messages carry hops 1 and 2, and C answers A directly.
        origin = Origin{inbox_key_, ++next_request_, 0};
    }
    InboxMessage message;
    message.kind = InboxMessage::Kind::action;
    message.request = origin.request;
    message.hops = static_cast<std::uint8_t>(origin.hops + 1);
    message.action = action.kind;
    message.x = action.x;
    message.y = action.y;
    message.reply_to = origin.inbox;
    const std::string inbox = keys_.inbox(owner);
    std::string bytes = encode_inbox_message(message);
    if (own) {
        // The exact bytes are kept because reclaim() has Redis look for the message by its value.
        // The request number in them makes it one of a kind.
        forwarded_.emplace(origin.request, Forwarded{action, Clock::now(), inbox, bytes});
        arm_sweep();
    }
    post(inbox, std::move(bytes));
}

void RedisWorld::answer(const Origin& origin, Outcome outcome, const ActionResult& result) {
    InboxMessage message;
    message.kind = InboxMessage::Kind::result;
    message.request = origin.request;
    message.outcome = inbox_outcome(outcome);
    message.result = result;
    post(origin.inbox, encode_inbox_message(message));
}

// Messages go once the loop turns, one RPUSH per inbox for all of them.
void RedisWorld::post(const std::string& inbox, std::string message) {
    outbox_[inbox].push_back(std::move(message));
    if (outbox_posted_) return;
    outbox_posted_ = true;
    std::weak_ptr<int> alive = alive_;
    asio::post(io_, [this, alive] {
        // Checked before outbox_posted_, which belongs to the world and may be gone with it.
        if (alive.expired()) return;
        outbox_posted_ = false;
        send_posted();
    });
}

// While Redis cannot be reached the messages are lost, not kept: sent
// later, they would run actions their senders have reported dropped by
// then. An own action whose message is lost is dropped on its time-out.
void RedisWorld::send_posted() {
    if (!sender_->usable()) {
        outbox_.clear();
        return;
    }
    for (auto& [inbox, messages] : outbox_) {
        RedisCommand push{"RPUSH", inbox};
        push.insert(push.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
        sender_->command(push, {});
        // Set again with each push, so the inbox of a server that is gone disappears in time
        // instead of filling up.
        sender_->command({"PEXPIRE", inbox, std::to_string(std::chrono::milliseconds(INBOX_EXPIRY).count())}, {});
    }
    outbox_.clear();
}

// Waits (BLPOP, a second at a time) for a message, then takes what else
// is there in one go.
void RedisWorld::read_inbox() {
    // The inbox has a connection of its own because BLPOP holds up whatever is sent behind it. One
    // read is out at a time, and each reply starts the next.
    if (closed_ || !inbox_ || !inbox_->usable()) return;
    std::weak_ptr<int> alive = alive_;
    inbox_->command({"BLPOP", inbox_key_, "1"}, [this, alive](const redisReply* reply) {
        if (alive.expired() || closed_ || !reply) return;  // a reconnect reads again
        // A message comes as two elements, the key and the value. When the second passes without
        // one the reply is nil, and the wait starts again.
        if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2) {
            const redisReply& message = *reply->element[1];
            inbox_message(message.str, message.len);
            drain_inbox();
            return;
        }
        read_inbox();
    });
}

void RedisWorld::drain_inbox() {
    constexpr std::size_t AT_ONCE = 256;
    std::weak_ptr<int> alive = alive_;
    inbox_->command({"LPOP", inbox_key_, std::to_string(AT_ONCE)}, [this, alive](const redisReply* reply) {
        if (alive.expired() || closed_ || !reply) return;
        std::size_t taken = 0;
        if (reply->type == REDIS_REPLY_ARRAY) {
            taken = reply->elements;
            for (std::size_t i = 0; i < reply->elements; ++i)
                inbox_message(reply->element[i]->str, reply->element[i]->len);
        }
        // A full batch means there may be more. With 300 messages waiting, the first LPOP takes
        // 256, the next 44, and then BLPOP waits again.
        if (taken == AT_ONCE) drain_inbox();
        else read_inbox();
    });
}

void RedisWorld::inbox_message(const char* data, std::size_t size) {
    InboxMessage message;
    if (!data || !decode_inbox_message(data, size, message)) {
        BOOST_LOG_TRIVIAL(error) << "A message of " << size << " bytes in " << inbox_key_ << " is malformed";
        return;
    }
    if (message.kind == InboxMessage::Kind::result) {
        // A result ends an action of this server; anything else that decodes is another server's
        // action to be run here.
        forwarded_ended(message);
        return;
    }
    const Origin origin{message.reply_to, message.request, message.hops};
    const Action action{message.action, message.x, message.y};
    // Refused at once, so the other server gets its answer without waiting for its time-out.
    if (!any_connection_usable()) {
        refuse(action, origin, "Redis is unreachable");
        return;
    }
    take(action, origin);
}

void RedisWorld::forwarded_ended(const InboxMessage& message) {
    auto it = forwarded_.find(message.request);
    if (it == forwarded_.end()) return;  // dropped already, on its time-out
    const Action action = std::move(it->second.action);
    // Erased before the handlers run, so a second answer to the same request finds nothing and the
    // action is not counted twice.
    forwarded_.erase(it);
    const Outcome outcome = world_outcome(message.outcome);
    if (outcome == Outcome::committed) ++counters_.commits;
    if (outcome == Outcome::unchanged) ++counters_.unchanged;
    if (outcome == Outcome::dropped) ++counters_.dropped;
    if (observer_) observer_(action, outcome);
    report(action, message.result);
}

void RedisWorld::arm_sweep() {
    if (sweep_armed_ || closed_) return;
    // One timer at most is out. It fires once, and sweep() arms it again while there is something
    // to look after.
    sweep_armed_ = true;
    std::weak_ptr<int> alive = alive_;
    sweep_timer_.expires_after(std::chrono::milliseconds(250));
    sweep_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
        if (alive.expired()) return;
        sweep_armed_ = false;
        if (!ec && !closed_) sweep();
    });
}

// Takes back actions an owner left unread, drops those whose owner took
// them and did not answer in time, and forgets leases that ran out; runs
// while actions are out or leases known.
void RedisWorld::sweep() {
    const auto now = Clock::now();
    std::vector<std::uint64_t> late;
    for (auto& [request, f] : forwarded_) {
        // The time-out is tested first, so an action past it is dropped and not reclaimed.
        // forward_timeout has to be longer than RECLAIM_AFTER for reclaiming to happen at all.
        if (now - f.sent > limits_.forward_timeout) late.push_back(request);
        else if (!f.reclaiming && now - f.sent > RECLAIM_AFTER) reclaim(request, f);
    }
    // Collected first and dropped afterwards, because refuse() calls handlers that may forward new
    // actions and change forwarded_ during the loop.
    for (std::uint64_t request : late) {
        auto it = forwarded_.find(request);
        const Action action = std::move(it->second.action);
        forwarded_.erase(it);
        refuse(action, Origin{}, "the server owning its ground did not answer within " +
                                     std::to_string(limits_.forward_timeout.count()) + " ms");
    }
    for (auto it = owners_.begin(); it != owners_.end();)
        it = now >= it->second.until ? owners_.erase(it) : std::next(it);
    if (!forwarded_.empty() || !owners_.empty()) arm_sweep();
}

// LREM removes the message only if the owner has not popped it: then the
// owner never saw the action, and it is taken again here as if new, its
// ground's lease read afresh (by now it may have lapsed, or be this
// server's to take). A popped one waits for its answer.
void RedisWorld::reclaim(std::uint64_t request, Forwarded& f) {
    std::weak_ptr<int> alive = alive_;
    // If the command cannot be sent, reclaiming stays false and the next sweep tries again. The
    // LREM goes over the connection that pushed the message, so it cannot overtake the push.
    f.reclaiming = sender_->command({"LREM", f.inbox, "1", f.message}, [this, alive, request](const redisReply* reply) {
        if (alive.expired() || closed_) return;
        auto it = forwarded_.find(request);
        // The reply is the number of messages removed. A 0 means the owner has popped it and may
        // have run it, so running it here too could apply it twice.
        if (it == forwarded_.end() || !reply || reply->type != REDIS_REPLY_INTEGER || reply->integer != 1) return;
        const Action action = std::move(it->second.action);
        forwarded_.erase(it);
        ++counters_.reclaimed;
        // Without this take() would send the action straight back to the owner that left it
        // unread.
        owners_.erase(ground_of(utils::to_chunk_coordinates(Coordinates(action.x, action.y))));
        take(action, Origin{});
    });
}

void RedisWorld::drop_forwarded(const std::string& why) {
    std::unordered_map<std::uint64_t, Forwarded> forwarded;
    // Emptied before the refusals, as their handlers may call back into the world.
    forwarded.swap(forwarded_);
    for (auto& [request, f] : forwarded) refuse(f.action, Origin{}, why);
}

void RedisWorld::log_drop(const Action& action, const std::string& why) {
    const auto now = Clock::now();
    // The first drop is logged at once, and those that follow within the interval are only
    // counted. Of 50 in a burst one is logged, and the next drop after the interval also reports
    // the other 49.
    if (last_drop_log_ != Clock::time_point{} && now - last_drop_log_ < DROP_LOG_INTERVAL) {
        ++unlogged_drops_;
        return;
    }
    last_drop_log_ = now;
    BOOST_LOG_TRIVIAL(warning) << "Action at (" << action.x << ", " << action.y << ") dropped: " << why;
    if (unlogged_drops_ > 0)
        BOOST_LOG_TRIVIAL(warning) << unlogged_drops_ << " more actions were dropped in the last "
                                   << DROP_LOG_INTERVAL.count() << " s";
    unlogged_drops_ = 0;
}

// ---------------------------------------------------------------------------
// Chunk requests and updates

std::string RedisWorld::visible_from(const Coordinates& c, const FetchedChunks& chunks) const {
    const Fetched& centre = chunks.at(c);
    // A chunk not stored has nothing open, so it looks closed and its neighbours need not be
    // consulted.
    if (!centre.stored) return closed_chunk_bytes();
    return visible_chunk_bytes(
        numbered(centre.chunk, c, [&chunks](const Coordinates& n, Chunk&) -> const Chunk& { return chunks.at(n).chunk; }));
}

// Calls done once with what a player may see of the chunk: at once when it is off the board or the
// read cannot be sent, otherwise when Redis replies.
void RedisWorld::read_visible(const Coordinates& c, VisibleCallback done) {
    if (!utils::chunk_on_board(c)) {
        done(closed_chunk_bytes());
        return;
    }
    // The neighbours are read along with the chunk because its numbers depend on their mines.
    const std::vector<Coordinates> chunks = chunks_around(c, 1);
    RedisCommand mget{"MGET"};
    for (const Coordinates& n : chunks) mget.push_back(keys_.chunk(n));
    std::weak_ptr<int> alive = alive_;
    auto answer = [this, alive, c, chunks, done](const redisReply* reply) {
        if (alive.expired()) return;
        FetchedChunks read;
        if (!reply || !read_chunks(*reply, chunks, read)) {
            answer_unread(c, done);
            return;
        }
        const std::uint64_t version = read.at(c).version;
        const std::string visible = visible_from(c, read);
        // A newer form told already (a change heard before this read's
        // reply came) is what the player gets.
        auto latest = latest_.find(c);
        if (latest != latest_.end() && latest->second.sure && latest->second.version > version) {
            // A copy is passed, since done may call unwatch() and remove the entry the text is in.
            done(std::string(latest->second.visible));
            return;
        }
        done(visible);
        // Now held: remembered, so that nothing older is told later.
        latest = latest_.find(c);
        // Looked up again after done, which may have changed what is watched. Chunks nobody
        // watches are not remembered, as no update would keep them fresh.
        if (watched(c) && (latest == latest_.end() || !latest->second.sure || latest->second.version < version))
            latest_[c] = Latest{version, visible};
    };
    if (!reader_->command(mget, answer)) answer_unread(c, done);
}

void RedisWorld::answer_unread(const Coordinates& c, const VisibleCallback& done) {
    // Read again when Redis is back: the player holds it by then.
    reader_was_down_ = true;
    auto latest = latest_.find(c);
    // The last form known is better than none, even if it is no longer sure.
    done(latest != latest_.end() ? std::string(latest->second.visible) : closed_chunk_bytes());
}

void RedisWorld::tell(const Coordinates& c, std::uint64_t version, const std::string& visible) {
    auto latest = latest_.find(c);
    // If version 7 was told and is sure, 6 and 7 are ignored and 8 goes through. If it is not
    // sure, 6 goes through too: a Redis that lost its data counts from the start again.
    if (latest != latest_.end() && latest->second.sure && latest->second.version >= version) return;
    if (watched(c)) latest_[c] = Latest{version, visible};
    changed(c, visible);
}

void RedisWorld::chunk_message(const std::string& payload) {
    const bool whole = for_each_chunk_update(payload, [this](const Coordinates& c, const Chunk& chunk,
                                                              std::uint64_t version) {
        // The message carries the chunk as it was played, so its visible form is made without
        // reading the neighbours.
        if (watched(c)) tell(c, version, visible_chunk_bytes(chunk));
    });
    if (!whole) BOOST_LOG_TRIVIAL(error) << "A chunk update of " << payload.size() << " bytes is malformed";
}

void RedisWorld::region_ready(const std::string& channel) {
    auto it = channel_regions_.find(channel);
    // Changes made before the subscription took hold were not heard, so the region is read once it
    // has. The channel may have been given up meanwhile and is then not found.
    if (it != channel_regions_.end()) refresh_region(it->second);
}

void RedisWorld::refresh_region(const Coordinates& region) {
    auto held = regions_.find(region);
    if (held == regions_.end()) return;
    std::vector<Coordinates> chunks;
    // Neighbouring chunks share most of their rings; each key is asked for once.
    std::unordered_set<Coordinates, utils::SpreadCoordinatesHash> seen;
    for (const Coordinates& c : held->second)
        for (const Coordinates& n : chunks_around(c, 1))
            if (seen.insert(n).second) chunks.push_back(n);
    RedisCommand mget{"MGET"};
    for (const Coordinates& n : chunks) mget.push_back(keys_.chunk(n));
    std::weak_ptr<int> alive = alive_;
    reader_->command(mget, [this, alive, region, chunks](const redisReply* reply) {
        if (alive.expired()) return;
        FetchedChunks read;
        if (!reply || !read_chunks(*reply, chunks, read)) {
            // Makes reader_up() refresh everything when the connection is back, this region
            // included.
            reader_was_down_ = true;
            return;
        }
        // Players may have left while the read was under way, so the region is looked up again.
        auto held = regions_.find(region);
        if (held == regions_.end()) return;
        // Copied because telling a change may lead to unwatch(), which would alter the set during
        // the loop.
        const std::vector<Coordinates> watched_now(held->second.begin(), held->second.end());
        for (const Coordinates& c : watched_now)
            if (read.count(c) && watched(c)) tell(c, read.at(c).version, visible_from(c, read));
    });
}

void RedisWorld::refresh_all() {
    for (const auto& [channel, region] : channel_regions_)
        if (channels_->ready(channel)) refresh_region(region);
}

void RedisWorld::reader_up() {
    // A Redis that lost its data lost the settings too: the next server to
    // start must find the same world.
    reader_->command({"SET", keys_.settings(), encode_settings(settings_), "NX"}, {});
    std::weak_ptr<int> alive = alive_;
    // Other servers add to the count as well, so it is read anew on each connection. No count at
    // all means no stored chunks.
    reader_->command({"GET", keys_.stored_chunks()}, [this, alive](const redisReply* reply) {
        if (alive.expired() || !reply) return;
        if (reply->type == REDIS_REPLY_STRING) stored_count_ = std::strtoull(text_of(*reply).c_str(), nullptr, 10);
        if (reply->type == REDIS_REPLY_NIL) stored_count_ = 0;
    });
    if (reader_was_down_) {
        reader_was_down_ = false;
        refresh_all();
    }
}

void RedisWorld::watch(const Coordinates& c) {
    // Counted per chunk: after two calls of watch() it takes two of unwatch() to let go.
    if (++watched_[c] > 1) return;
    const Coordinates region = RedisKeys::chunk_region(c);
    auto& held = regions_[region];
    held.insert(c);
    // The first chunk of a region brings the subscription, and further ones use it. They get their
    // state from read_visible() or the updates.
    if (held.size() > 1) return;
    const std::string channel = keys_.chunk_channel(region);
    // Entered before the channel is asked for, because region_ready() finds the region through it.
    channel_regions_[channel] = region;
    channels_->want(channel, true);
}

void RedisWorld::unwatch(const Coordinates& c) {
    auto it = watched_.find(c);
    if (it == watched_.end() || --it->second > 0) return;
    watched_.erase(it);
    // No updates are followed any longer, so the remembered form would grow stale and could hold
    // back a right one later.
    latest_.erase(c);
    const Coordinates region = RedisKeys::chunk_region(c);
    auto held = regions_.find(region);
    if (held == regions_.end()) return;
    held->second.erase(c);
    // Mirrors watch(): the channel is given up with the last chunk of its region.
    if (!held->second.empty()) return;
    regions_.erase(held);
    const std::string channel = keys_.chunk_channel(region);
    channel_regions_.erase(channel);
    channels_->want(channel, false);
}

// ---------------------------------------------------------------------------

void RedisWorld::close() {
    if (closed_) return;
    // Set before the rest, so that actions which handlers send during the refusals below are
    // ignored and pending callbacks do not start new work.
    closed_ = true;
    drop_queued("the world is closing");
    drop_forwarded("the world is closing");
    sweep_timer_.cancel();
    // Messages still on their way to this inbox are lost with it: their
    // senders drop them on their time-out.
    inbox_.reset();
    BOOST_LOG_TRIVIAL(info) << "Redis world " << keys_.world() << ": " << counters_.actions << " actions, "
                            << counters_.attempts << " transactions, " << counters_.conflicts << " conflicts, "
                            << counters_.commits << " committed, " << counters_.unchanged << " unchanged, "
                            << counters_.dropped << " dropped, " << counters_.forwarded << " sent to other servers, "
                            << counters_.served << " run for other servers";
    reader_->close();
    for (auto& connection : pool_) connection->close();
    // Answers to other servers may still be in the outbox, and the loop may not turn again to send
    // them. So they go out now, while sender_ is still open.
    send_posted();
    // A lease this server surely holds still (its record ends before
    // Redis's expiry) is given up now rather than left to lapse.
    for (const auto& [ground, owner] : owners_)
        if (holds_lease(ground, std::chrono::milliseconds(100))) sender_->command({"DEL", keys_.ground_owner(ground)}, {});
    sender_->close();
    channels_->close();
    players_->close();
}

// Reads a chunk directly and blocks until Redis answers. It returns the full chunk with its
// numbers, not the players' view, and an empty one off the board. Throws StoreError on failure.
Chunk RedisWorld::inspect(const Coordinates& c) {
    if (!utils::chunk_on_board(c)) return Chunk();
    const std::vector<Coordinates> chunks = chunks_around(c, 1);
    RedisCommand mget{"MGET"};
    for (const Coordinates& n : chunks) mget.push_back(keys_.chunk(n));
    try {
        // Connected on first use and kept for later calls.
        if (!inspector_) inspector_ = std::make_unique<RedisSyncConnection>(endpoint_, INSPECT_TIMEOUT);
        const RedisValue reply = inspector_->command(mget);
        if (reply.type != RedisValue::Type::array || reply.elements.size() != chunks.size())
            throw StoreError("unexpected reply from Redis at " + endpoint_.shown);
        FetchedChunks read;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            Fetched f;
            const RedisValue& value = reply.elements[i];
            if (value.type == RedisValue::Type::string) {
                if (!decode_stored_chunk(value.text.data(), value.text.size(), f.chunk, f.version))
                    throw StoreError("Redis key " + keys_.chunk(chunks[i]) + " holds no chunk");
                f.stored = true;
            } else {
                f.chunk = ground_.mines(chunks[i]);
            }
            read[chunks[i]] = f;
        }
        return numbered(read.at(c).chunk, c,
                        [&read](const Coordinates& n, Chunk&) -> const Chunk& { return read.at(n).chunk; });
    } catch (const StoreError&) {
        // After an error the connection may be broken or out of step with its replies, so the next
        // call makes a new one.
        inspector_.reset();
        throw;
    }
}

}  // namespace gk::server
