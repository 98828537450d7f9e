#ifndef GK_REDIS_WORLD_REDISWORLD_H
#define GK_REDIS_WORLD_REDISWORLD_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>

#include <gk/FieldSeeder.h>
#include <gk/Game.h>
#include <gk/Utils.h>
#include <gk/redis_world/RedisChannels.h>
#include <gk/redis_world/RedisConnection.h>
#include <gk/redis_world/RedisPlayerStore.h>
#include <gk/redis_world/RedisSchema.h>
#include <gk/world/Ground.h>
#include <gk/world/World.h>
#include <gk/world/WorldRules.h>
#include <gk/world/WorldUrl.h>

namespace gk::server {

// A world kept in Redis and played by several server processes at once
// (RedisSchema.h has the keys and channels).
//
// Every action is an optimistic transaction on the chunks it reads:
//  1. On a connection of its own (WATCH is per connection) it WATCHes and
//     reads (MGET) the 5x5 chunks around its target chunk.
//  2. Game runs the action on a board whose chunk maker serves those
//     chunks, numbered from the mines of their neighbours, stored or made
//     from the seed. A flood that reaches a chunk not read yet makes the
//     maker throw; Game undoes the action, the chunks around the new one
//     are WATCHed and read too, and the action runs again from the start.
//  3. MULTI, SET of every chunk the action changed that is worth storing
//     (changed from the seed, or stored already), PUBLISH of those chunks
//     on their regions' channels, EXEC. Every chunk read is watched, so
//     EXEC writes only if none of them changed since it was read; a refused
//     EXEC runs the action again from fresh reads, at most MAX_ATTEMPTS
//     times, after which the action is dropped and logged.
// Actions wait by ground (squares of GROUND_CHUNKS chunks): an action
// waits only behind actions whose chunks could overlap its own, in the
// order they came, and actions elsewhere run side by side on the pool.
// The actions waiting at the head of a ground go as one transaction (up to
// MAX_BATCH): one read of all their chunks, Game runs them in order, one
// EXEC, so a busy ground is served at the pace of Redis round trips per
// batch, not per action.
//
// One server applies a ground's actions at a time: its owner, which holds
// the ground's lease (NAME:owner:GX:GY, its inbox token, expiring after
// LEASE). A server that knows another owns the ground sends the action to
// the owner's inbox (a Redis list it alone reads); the owner runs it in its
// batches like its own and sends the result back to the sender's inbox.
// Every transaction WATCHes and reads the lease with its chunks: a lease
// free or its own is taken or renewed in the same MULTI (so only one of two
// servers taking a free ground gets it), and another's sends the actions on
// to it. Leases are renewed only while their ground is busy and lapse when
// it is idle; a crashed owner's lapses too and the next server to act there
// takes it. The lease decides only who runs the actions: the WATCH of the
// chunks still keeps two writers from overwriting each other, whatever
// happens to a lease meanwhile.
//
// Each stored chunk carries a change count, so that what a server tells
// its players never goes back to an older form: the commits of this
// server, the messages of the channels and reads come on different
// connections, in no fixed order between them, and the newest form told
// for each watched chunk is remembered.
//
// The channels of the regions holding watched chunks are subscribed; each
// message about a watched chunk reaches the change listener. Once a
// region's subscription is confirmed (and again after a reconnect) its
// watched chunks are read afresh, which covers what was published before.
//
// While Redis cannot be reached actions are dropped (logged at most every
// 10 s), chunk requests are answered from what was last told or as closed
// ground, and are read again once Redis is back; players stay connected.
class RedisWorld : public World {
public:
    struct Limits {
        // At this many stored chunks actions on ground never changed are
        // dropped (logged once a minute).
        std::uint64_t max_chunks = 50'000'000;
        // Actions waiting on one ground (for a connection or for actions
        // that may overlap); past this, new ones there are dropped.
        std::size_t max_waiting_per_ground = 4096;
        // An action sent to its ground's owner that has not been answered
        // this long is dropped (the owner is gone, or its inbox was lost).
        std::chrono::milliseconds forward_timeout{10'000};
    };

    struct Counters {
        std::uint64_t actions = 0;      // handed to apply()
        std::uint64_t attempts = 0;     // transactions begun: first tries and retries
        std::uint64_t conflicts = 0;    // EXECs refused: a watched chunk had changed
        std::uint64_t transactions = 0; // EXECs that wrote
        std::uint64_t commits = 0;      // actions whose change was written
        std::uint64_t unchanged = 0;    // actions that changed nothing stored
        std::uint64_t dropped = 0;      // actions given up (conflicts, Redis lost, closing, full)
        std::uint64_t extra_reads = 0;  // reads of chunks a flood reached
        std::uint64_t forwarded = 0;    // own actions sent to the owner of their ground
        std::uint64_t served = 0;       // actions other servers sent here, run and answered
        std::uint64_t reclaimed = 0;    // own actions taken back unread from an owner's inbox
    };
    enum class Outcome { committed, unchanged, dropped };
    using ActionObserver = std::function<void(const Action& action, Outcome outcome)>;

    static constexpr int MAX_ATTEMPTS = 8;
    static constexpr std::size_t CONNECTIONS = 4;
    // Actions whose target chunks are this far apart (Chebyshev) or nearer
    // may read the same chunks: a flood reaches FLOOD_CHUNK_RADIUS chunks
    // out, and reads one chunk beyond for numbers.
    static constexpr int OVERLAP_CHUNKS = 2 * (Game::FLOOD_CHUNK_RADIUS + 1);
    // A ground is this wide, so actions that may overlap are on the same
    // ground or on grounds side by side.
    static constexpr int GROUND_CHUNKS = OVERLAP_CHUNKS + 1;
    static constexpr std::size_t MAX_BATCH = 64;
    // A ground's lease lasts this long after its last renewal; it is
    // renewed by a transaction that finds less than half of it left.
    static constexpr auto LEASE = std::chrono::milliseconds(2000);
    // How long a server takes another's lease for granted before a
    // transaction of its own reads it again.
    static constexpr auto OWNER_RECHECK = std::chrono::milliseconds(500);
    // An own action still in the owner's inbox this long after it was sent
    // is taken back (LREM) and taken again: the owner is not reading, and
    // since it never saw the action, running it elsewhere is safe.
    static constexpr auto RECLAIM_AFTER = std::chrono::milliseconds(500);
    // An action is sent on at most this often; then it runs where it is.
    static constexpr int MAX_HOPS = 2;
    // An inbox nobody wrote to for this long goes (its reader is gone).
    static constexpr auto INBOX_EXPIRY = std::chrono::seconds(60);
    static constexpr auto DROP_LOG_INTERVAL = std::chrono::seconds(10);

    // Opens the world at `address`: connects (blocking, at most
    // CONNECT_TIMEOUT), makes the world with `for_new_world` if Redis has
    // none of that name, or plays by the settings it has. Throws StoreError
    // "cannot reach Redis at HOST:PORT: ..." when it cannot.
    static std::unique_ptr<RedisWorld> open(boost::asio::io_service& io, const RedisWorldAddress& address,
                                            const WorldSettings& for_new_world, Limits limits);

    // Starts connecting at once; actions and requests made before the
    // connections are up wait for them.
    RedisWorld(boost::asio::io_service& io, const RedisEndpoint& endpoint, const std::string& name,
               WorldSettings settings, std::uint64_t stored_chunks, Limits limits);
    ~RedisWorld() override;

    const WorldSettings& settings() const override { return settings_; }
    void read_visible(const Coordinates& c, VisibleCallback done) override;
    void apply(const Action& action) override;
    // Drops the actions still waiting, lets those whose EXEC was sent end,
    // gives up the leases it holds, and closes the connections once every
    // reply is in (as the loop runs on). Nothing Redis took is lost: it is
    // in Redis. Actions other servers send here meanwhile are dropped by
    // them on their time-out.
    void close() override;
    // Reads Redis on a blocking connection of its own. Throws StoreError.
    Chunk inspect(const Coordinates& c) override;
    void watch(const Coordinates& c) override;
    void unwatch(const Coordinates& c) override;
    // As last heard from Redis (all servers' chunks).
    std::uint64_t stored_chunks() const override { return stored_count_; }
    // Watched chunks whose latest form is remembered.
    std::size_t cached_chunks() const override { return latest_.size(); }
    StoreStats store_stats() const override;
    PlayerStore* players() override { return players_.get(); }

    const Counters& counters() const { return counters_; }
    // Told of the end of every action (for tests and tools).
    void set_action_observer(ActionObserver observer) { observer_ = std::move(observer); }
    // Every connection is up and every watched region's channel confirmed.
    bool ready() const;
    // Actions waiting, under way, or sent to another server's ground.
    std::size_t busy() const { return waiting_ + jobs_.size() + forwarded_.size(); }
    // The ground (GROUND_CHUNKS x GROUND_CHUNKS chunks) holding a chunk.
    // Chunk (0, 0), where players join, is at the centre of ground (0, 0),
    // so the usual crowd has one owner.
    static Coordinates ground_of(const Coordinates& chunk);

private:
    // A chunk an action has read: as stored, or (not stored) the seed's
    // mines, all closed; not numbered.
    struct Fetched {
        bool stored = false;
        std::uint64_t version = 0;
        Chunk chunk;
    };
    using FetchedChunks = std::unordered_map<Coordinates, Fetched, utils::SpreadCoordinatesHash>;
    struct Write {
        Coordinates c;
        Chunk chunk;
        std::uint64_t version;
        bool is_new;
    };
    // Who an action is run for: a player of this server (no inbox), or a
    // server that sent it here, to be answered at `inbox`.
    struct Origin {
        std::string inbox;
        std::uint64_t request = 0;
        int hops = 0;
        bool remote() const { return !inbox.empty(); }
    };
    // An action waiting, its target chunk, and its place in arrival order.
    struct Waiting {
        Action action;
        Coordinates target;
        std::uint64_t seq;
        Origin origin;
    };
    // An action of this server's players sent to its ground's owner.
    struct Forwarded {
        Action action;
        std::chrono::steady_clock::time_point sent;
        // Where it went, as sent (unique: it holds the request number).
        std::string inbox;
        std::string message;
        bool reclaiming = false;
    };
    // What this server knows of a ground's lease.
    struct Owner {
        std::string token;
        std::chrono::steady_clock::time_point until;
    };
    // One transaction under way, on connection `connection`: actions of one
    // ground, run in order.
    struct Job {
        std::uint64_t id;
        std::vector<Action> actions;
        std::vector<Coordinates> targets;
        std::vector<Origin> origins;
        Coordinates ground;
        // The lease as this attempt read it ("" for none), once read.
        std::string owner;
        bool owner_read = false;
        // Its EXEC takes or renews the lease, sent at that time.
        bool take_lease = false;
        std::chrono::steady_clock::time_point lease_sent{};
        // Per action: it changed something; it was refused (the world is full).
        std::vector<bool> changed;
        std::vector<bool> refused;
        std::size_t connection;
        int attempts = 0;
        FetchedChunks fetched;
        std::vector<Write> writes;
        // Per action: what its last computation did.
        std::vector<ActionResult> results;
    };
    struct Latest {
        std::uint64_t version;
        std::string visible;
        // False once the channels were lost: Redis may have restarted
        // without its data and count from 1 again, so the next form read or
        // heard replaces this one whatever its count.
        bool sure = true;
    };
    // Thrown by the chunk maker for a chunk whose neighbourhood is not read.
    struct MissingChunks {};

    // Actions.
    void take(const Action& action, Origin origin);
    void refuse(const Action& action, const Origin& origin, const std::string& why);
    void dispatch();
    bool may_start(const Waiting& w) const;
    void start_job(std::vector<Waiting> batch, std::size_t connection);
    void begin_attempt(Job& job);
    void fetch(Job& job, const std::vector<Coordinates>& chunks, bool with_lease);
    void fetched(std::uint64_t id, const std::vector<Coordinates>& chunks, const redisReply* reply);
    // False when the job ended: every action went to the ground's owner.
    bool settle_lease(Job& job);
    void compute(Job& job);
    Chunk make_chunk(const Job& job, const Coordinates& c, std::vector<Coordinates>& missing) const;
    void commit(Job& job);
    void committed(std::uint64_t id, const redisReply* reply);
    void finish(Job& job, Outcome outcome);
    void fail(Job& job, const std::string& why);
    void drop_queued(const std::string& why);

    // Grounds of other servers, and the inboxes.
    // The owner of the ground when another server holds its lease.
    const std::string* other_owner(const Coordinates& ground);
    bool holds_lease(const Coordinates& ground, std::chrono::steady_clock::duration left) const;
    void forward(const Action& action, const std::string& owner, Origin origin);
    void answer(const Origin& origin, Outcome outcome, const ActionResult& result);
    void post(const std::string& inbox, std::string message);
    void send_posted();
    void read_inbox();
    void drain_inbox();
    void inbox_message(const char* data, std::size_t size);
    void forwarded_ended(const InboxMessage& message);
    void arm_sweep();
    void sweep();
    void reclaim(std::uint64_t request, Forwarded& f);
    void drop_forwarded(const std::string& why);
    void log_drop(const Action& action, const std::string& why);
    bool any_connection_usable() const;

    // Chunks and what players are told.
    bool read_chunks(const redisReply& reply, const std::vector<Coordinates>& chunks, FetchedChunks& into) const;
    // The visible form of chunk c, from `chunks` holding c and its neighbours.
    std::string visible_from(const Coordinates& c, const FetchedChunks& chunks) const;
    void answer_unread(const Coordinates& c, const VisibleCallback& done);
    void tell(const Coordinates& c, std::uint64_t version, const std::string& visible);
    bool watched(const Coordinates& c) const { return watched_.count(c) != 0; }
    void refresh_region(const Coordinates& region);
    void refresh_all();
    void region_ready(const std::string& channel);
    void chunk_message(const std::string& payload);
    void reader_up();

    boost::asio::io_service& io_;
    RedisEndpoint endpoint_;
    RedisKeys keys_;
    WorldSettings settings_;
    Ground ground_;
    Limits limits_;
    std::uint64_t stored_count_;

    std::unique_ptr<RedisConnection> reader_;
    std::vector<std::unique_ptr<RedisConnection>> pool_;
    std::unique_ptr<RedisPlayerStore> players_;
    // The job on each pool connection, 0 for none.
    std::vector<std::uint64_t> pool_jobs_;
    std::unique_ptr<RedisChannels> channels_;
    std::unique_ptr<RedisSyncConnection> inspector_;
    bool reader_was_down_ = false;

    // This server's token: its leases hold it, its inbox is named by it.
    std::string token_;
    std::string inbox_key_;
    // Reads the inbox (BLPOP, which keeps the connection waiting).
    std::unique_ptr<RedisConnection> inbox_;
    // Writes to other servers' inboxes.
    std::unique_ptr<RedisConnection> sender_;
    std::unordered_map<Coordinates, Owner, utils::SpreadCoordinatesHash> owners_;
    std::unordered_map<std::uint64_t, Forwarded> forwarded_;
    std::uint64_t next_request_ = 0;
    // Messages by inbox, sent together once the loop turns.
    std::unordered_map<std::string, std::vector<std::string>> outbox_;
    bool outbox_posted_ = false;
    boost::asio::steady_timer sweep_timer_;
    bool sweep_armed_ = false;

    // Waiting actions by ground, each in arrival order.
    std::unordered_map<Coordinates, std::deque<Waiting>, utils::SpreadCoordinatesHash> grounds_;
    std::size_t waiting_ = 0;
    std::uint64_t next_seq_ = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Job>> jobs_;
    std::uint64_t next_job_id_ = 0;
    bool dispatching_ = false;

    // Watched chunks (and how often), by region, and the regions' channels.
    std::unordered_map<Coordinates, int, utils::SpreadCoordinatesHash> watched_;
    std::unordered_map<Coordinates, std::unordered_set<Coordinates, utils::SpreadCoordinatesHash>,
                       utils::SpreadCoordinatesHash>
        regions_;
    std::unordered_map<std::string, Coordinates> channel_regions_;
    std::unordered_map<Coordinates, Latest, utils::SpreadCoordinatesHash> latest_;

    Counters counters_;
    ActionObserver observer_;
    bool closed_ = false;
    std::chrono::steady_clock::time_point last_drop_log_{};
    std::uint64_t unlogged_drops_ = 0;
    ChunkLimit chunk_limit_;

    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace gk::server

#endif
