// Worlds kept in Redis and played by several servers: addresses, settings,
// transactions under contention, fan-out of changes, and Redis going away.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include <gk/rules/Numbering.h>
#include <gk/Utils.h>
#include <gk/local_world/LocalWorld.h>
#include <gk/server/OpenWorld.h>
#include <gk/redis_world/RedisSchema.h>
#include <gk/redis_world/RedisWorld.h>
#include <gk/world/Visibility.h>
#include <gk/world/WorldUrl.h>

#include <gk/testing/RedisProcess.h>
#include <gk/testing/WorldTestSupport.h>

namespace gk::server::test {
namespace {

using namespace std::chrono_literals;

const WorldSettings SETTINGS{20261218, 0.2, 0.05};
const std::string ALL_CLOSED(256, '\0');

// A port where nothing listens.
std::uint16_t closed_port() {
    RedisProcess redis;
    const std::uint16_t port = redis.port();
    redis.kill();
    return port;
}

// Each change heard by a world's change listener, the last per chunk.
struct Heard {
    std::map<std::pair<int, int>, std::string> last;
    int count = 0;
    void listen(World& world) {
        world.set_change_listener([this](const Coordinates& c, const std::string& visible) {
            last[{c.x(), c.y()}] = visible;
            ++count;
        });
    }
    bool has(int cx, int cy, const std::function<bool(const std::string&)>& fn) const {
        auto it = last.find({cx, cy});
        return it != last.end() && fn(it->second);
    }
};

std::function<bool(const std::string&)> square_is(int lx, int ly, unsigned char byte) {
    return [=](const std::string& visible) { return static_cast<unsigned char>(visible[16 * ly + lx]) == byte; };
}

TEST(WorldUrl, ReadsRedisAddresses) {
    struct Good {
        const char* text;
        const char* host;
        std::uint16_t port;
        const char* name;
        const char* user;
        const char* password;
    };
    const Good good[] = {
        {"redis://127.0.0.1:6380/main", "127.0.0.1", 6380, "main", "", ""},
        {"redis://localhost", "localhost", 6379, "world", "", ""},
        {"redis://cache.example:1/w-1_a.b", "cache.example", 1, "w-1_a.b", "", ""},
        {"redis://[::1]:7000/east", "::1", 7000, "east", "", ""},
        // requirepass: the default user; an ACL user; a user whose password
        // comes from elsewhere.
        {"redis://:s3cret@h:1/w", "h", 1, "w", "", "s3cret"},
        {"redis://gridlark:s3cret@[::1]:7000/east", "::1", 7000, "east", "gridlark", "s3cret"},
        {"redis://gridlark@h", "h", 6379, "world", "gridlark", ""},
        // A password may hold '@', '/' and ':' as they are; %-escapes for
        // the rest (a ':' in a user, a '%').
        {"redis://u:p@ss/w:rd@h/w", "h", 6379, "w", "u", "p@ss/w:rd"},
        {"redis://a%3Ab:100%25%2f@h/w", "h", 6379, "w", "a:b", "100%/"},
        {"redis://u:@h/w", "h", 6379, "w", "u", ""},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.text);
        ASSERT_TRUE(is_redis_world(g.text));
        const RedisWorldAddress address = parse_redis_world(g.text);
        EXPECT_EQ(address.host, g.host);
        EXPECT_EQ(address.port, g.port);
        EXPECT_EQ(address.name, g.name);
        EXPECT_EQ(address.credentials.user, g.user);
        EXPECT_EQ(address.credentials.password, g.password);
        EXPECT_EQ(address.server().find('@'), std::string::npos);
    }
    EXPECT_EQ(parse_redis_world("redis://[::1]:7000/east").server(), "[::1]:7000");

    const char* bad[] = {"redis://",          "redis://:6379/w",   "redis://h:0/w",      "redis://h:65536/w",
                         "redis://h:12x/w",   "redis://h:/w",      "redis://h:6379/",    "redis://h:6379/a:b",
                         "redis://h/a b",     "redis://[::1/w",    "redis://[::1]x/w",   "redis://a b:1/w",
                         "redis://h:99999999999/w", "redis://@h/w", "redis://u:pw@/w",  "redis://u:%zz@h/w",
                         "redis://u:pw%4@h/w"};
    for (const char* text : bad) {
        try {
            parse_redis_world(text);
            ADD_FAILURE() << "took " << text;
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find("is not a valid world address"), std::string::npos) << e.what();
        }
    }
    for (const char* file : {"world.db", "/tmp/redis://x", "Redis://h/w", ""}) EXPECT_FALSE(is_redis_world(file));
}

// Addresses in messages and logs: the password hidden, nothing else
// changed.
TEST(WorldUrl, ShownWorldHidesThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"redis://u:s3cret@h:1/w", "redis://u:***@h:1/w"},
        {"redis://:s3cret@h", "redis://:***@h"},
        {"redis://u:p@ss/w:rd@h/w", "redis://u:***@h/w"},
        {"redis://u@h/w", "redis://u@h/w"},
        {"redis://h:1/w", "redis://h:1/w"},
        {"world.db", "world.db"},
        {"/tmp/a:b@c", "/tmp/a:b@c"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(shown_world(text), shown) << text;
    for (const char* text : {"redis://u:s3cret@h:0/w", "redis://u:s3cret@h/a:b", "redis://:s3cret@/w",
                             "redis://u:s3cret%zz@h/w"}) {
        try {
            parse_redis_world(text);
            ADD_FAILURE() << "took " << text;
        } catch (const StoreError& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
    }
}

TEST(RedisWorldOpen, SaysWhatIsWrong) {
    boost::asio::io_service io;
    const std::uint16_t port = closed_port();
    struct Case {
        std::function<void()> run;
        std::string message;
    };
    ServerOptions unreachable;
    unreachable.world = "redis://127.0.0.1:" + std::to_string(port) + "/w";
    ServerOptions malformed;
    malformed.world = "redis://127.0.0.1:6379/no:colons";
    const Case cases[] = {
        {[&] { open_world(io, unreachable); }, "cannot reach Redis at 127.0.0.1:" + std::to_string(port) + ": "},
        {[&] { open_player_bus(io, unreachable); }, "cannot reach Redis at 127.0.0.1:" + std::to_string(port)},
        {[&] { open_world(io, malformed); }, "is not a valid world address"},
        {[&] { import_world(unreachable.world, "save.json", ServerOptions()); },
         "import and export work on a world database file"},
        {[&] { export_world(unreachable.world, "save.json"); }, "import and export work on a world database file"},
    };
    for (const Case& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << "no error, expected: " << c.message;
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(open_player_bus(io, ServerOptions()), nullptr) << "a world of one server has no bus";
}

// What one server sends another's inbox comes out as it went in, and bytes
// that are not such a message are refused whole.
TEST(RedisSchema, InboxMessagesRoundTrip) {
    InboxMessage action;
    action.kind = InboxMessage::Kind::action;
    action.request = 0x0102030405060708ull;
    action.hops = 2;
    action.action = Action::Kind::clear_at;
    action.x = -2147483647 - 1;
    action.y = 2147483647;
    action.reply_to = "w:inbox:00ff00ff00ff00ff";
    InboxMessage result;
    result.kind = InboxMessage::Kind::result;
    result.request = 7;
    result.outcome = InboxMessage::Outcome::unchanged;
    result.result = ActionResult{ActionResult::Status::full, 300, true, -1};
    for (const InboxMessage& sent : {action, result}) {
        const std::string bytes = encode_inbox_message(sent);
        InboxMessage got;
        ASSERT_TRUE(decode_inbox_message(bytes.data(), bytes.size(), got));
        EXPECT_EQ(got.kind, sent.kind);
        EXPECT_EQ(got.request, sent.request);
        if (sent.kind == InboxMessage::Kind::action) {
            EXPECT_EQ(got.hops, sent.hops);
            EXPECT_EQ(got.action, sent.action);
            EXPECT_EQ(got.x, sent.x);
            EXPECT_EQ(got.y, sent.y);
            EXPECT_EQ(got.reply_to, sent.reply_to);
        } else {
            EXPECT_EQ(got.outcome, sent.outcome);
            EXPECT_EQ(got.result.status, sent.result.status);
            EXPECT_EQ(got.result.opened, sent.result.opened);
            EXPECT_EQ(got.result.hit_mine, sent.result.hit_mine);
            EXPECT_EQ(got.result.flags, sent.result.flags);
        }
    }
    const std::string good_action = encode_inbox_message(action), good_result = encode_inbox_message(result);
    const std::vector<std::pair<std::string, std::string>> malformed{
        {"", "empty"},
        {good_action.substr(0, 8), "cut in its request"},
        {good_action.substr(0, 19), "an action with nobody to answer"},
        {good_result.substr(0, good_result.size() - 1), "a result cut short"},
        {good_result + "x", "a result with bytes after it"},
        {std::string(1, '\x03') + good_action.substr(1), "an unknown kind"},
        {good_action.substr(0, 10) + '\x07' + good_action.substr(11), "an unknown action"},
        {good_result.substr(0, 9) + '\x03' + good_result.substr(10), "an unknown outcome"},
        {good_result.substr(0, 10) + '\x09' + good_result.substr(11), "an unknown status"},
    };
    for (const auto& [bytes, what] : malformed) {
        InboxMessage got;
        EXPECT_FALSE(decode_inbox_message(bytes.data(), bytes.size(), got)) << what;
    }
}

class RedisWorldTest : public ::testing::Test {
protected:
    RedisProcess redis;
    boost::asio::io_service io;

    std::unique_ptr<RedisWorld> make_world(const std::string& name = "world", const WorldSettings& settings = SETTINGS,
                                           boost::asio::io_service* on = nullptr) {
        return RedisWorld::open(on ? *on : io, parse_redis_world(redis.url(name)), settings, {});
    }
    bool settle(const std::function<bool()>& fn, std::chrono::milliseconds patience = 10s) {
        return gk::test::run_until(io, fn, patience);
    }
    std::string visible_now(World& world, const Coordinates& c) {
        std::string seen;
        world.read_visible(c, [&seen](const std::string& visible) { seen = visible; });
        if (!settle([&] { return !seen.empty(); })) ADD_FAILURE() << "no answer for chunk " << c.x() << "," << c.y();
        return seen;
    }
};

// The first server makes the world; later ones play by its settings
// whatever theirs, and another name is another world.
TEST_F(RedisWorldTest, SettingsAreWrittenOnceAndReadByEveryServer) {
    const auto first = make_world();
    const auto second = make_world("world", WorldSettings{1, 0.5, 0.0});
    EXPECT_EQ(second->settings().seed, SETTINGS.seed);
    EXPECT_EQ(second->settings().density, SETTINGS.density);
    EXPECT_EQ(second->settings().variation, SETTINGS.variation);
    const auto other = make_world("other", WorldSettings{1, 0.5, 0.0});
    EXPECT_EQ(other->settings().seed, 1u);
    EXPECT_EQ(redis.command({"GET", "world:settings"}).text, encode_settings(SETTINGS));
    // Untouched ground is all closed, and nothing is stored for a look.
    EXPECT_EQ(visible_now(*first, {1000, -1000}), ALL_CLOSED);
    EXPECT_EQ(redis.command({"DBSIZE"}).integer, 2);
}

// A new Redis world draws keyed ground, and every server plays by its key;
// a world made before keyed ground (its settings without a generator)
// keeps its seeded ground. The settings text reads back as written.
TEST_F(RedisWorldTest, NewWorldsAreKeyedAndOldOnesStaySeeded) {
    const WorldSettings keyed = new_world_settings(0.2, 0.05);
    const auto first = make_world("keyed", keyed);
    const auto second = make_world("keyed", new_world_settings(0.2, 0.05));
    EXPECT_TRUE(second->settings().same_ground(keyed));
    EXPECT_EQ(bytes_of(second->inspect({7, -7})), bytes_of(LocalWorld(io, keyed, {}).inspect({7, -7})));
    WorldSettings decoded;
    ASSERT_TRUE(decode_settings(redis.command({"GET", "keyed:settings"}).text, decoded));
    EXPECT_TRUE(decoded.same_ground(keyed));

    redis.command({"SET", "old:settings", "seed 77 density 0.2 variation 0.05"});
    const auto old = make_world("old", keyed);
    EXPECT_EQ(old->settings().generator, GroundGenerator::seeded);
    EXPECT_EQ(bytes_of(old->inspect({7, -7})), bytes_of(LocalWorld(io, WorldSettings{77, 0.2, 0.05}, {}).inspect({7, -7})));

    for (const char* malformed : {"seed 77 density 0.2 variation 0.05 generator chacha20-key",
                                  "seed 77 density 0.2 variation 0.05 generator chacha20-key key 00",
                                  "seed 77 density 0.2 variation 0.05 generator splitmix64-seed key 00",
                                  "seed 77 density 0.2 variation 0.05 generator other key 00"})
        EXPECT_FALSE(decode_settings(malformed, decoded)) << malformed;
}

// What one server does, another reads and hears of (for the chunks its
// players hold), including changes made before it started listening.
TEST_F(RedisWorldTest, AnActionOnOneWorldReachesTheOther) {
    auto a = make_world();
    auto b = make_world();
    Heard heard;
    heard.listen(*b);
    b->watch({0, 0});
    ASSERT_TRUE(settle([&] { return a->ready() && b->ready(); }));

    a->apply({Action::Kind::flag, 3, 3});
    ASSERT_TRUE(settle([&] { return heard.has(0, 0, square_is(3, 3, FLAGGED)); }));
    EXPECT_EQ(static_cast<unsigned char>(visible_now(*b, {0, 0})[16 * 3 + 3]), FLAGGED);

    // An open floods on B's side as it does on A's.
    a->apply({Action::Kind::clear_at, 8, 8});
    a->apply({Action::Kind::open, 8, 8});
    ASSERT_TRUE(settle([&] { return a->busy() == 0; }));
    ASSERT_TRUE(settle([&] { return heard.has(0, 0, [&](const std::string& v) { return v == visible_now(*a, {0, 0}); }); }));
    EXPECT_EQ(visible_now(*b, {0, 0})[16 * 8 + 8] & 0x07, OPENED);

    // A chunk changed before B watched it is told once B's channel is up.
    a->apply({Action::Kind::flag, 16 * 9 + 2, 16 * 9 + 2});
    ASSERT_TRUE(settle([&] { return a->busy() == 0; }));
    b->watch({9, 9});
    ASSERT_TRUE(settle([&] { return heard.has(9, 9, square_is(2, 2, FLAGGED)); }));
    EXPECT_EQ(b->inspect({9, 9}).get(2, 2).state, FLAGGED);
}

// One writer: the same actions give the same world as a LocalWorld's,
// though all are handed over at once (actions that may overlap run in the
// order they came, and never conflict with each other).
TEST_F(RedisWorldTest, OneServerPlaysAsALocalWorld) {
    LocalWorld local(io, SETTINGS, {});
    auto world = make_world();
    const std::vector<Action> actions = random_actions(300, 7);
    for (const Action& action : actions) {
        local.apply(action);
        world->apply(action);
    }
    ASSERT_TRUE(settle([&] { return world->busy() == 0; }, 60s));
    const RedisWorld::Counters& n = world->counters();
    EXPECT_EQ(n.actions, actions.size());
    EXPECT_EQ(n.commits + n.unchanged, actions.size());
    EXPECT_EQ(n.conflicts, 0u);
    EXPECT_EQ(n.dropped, 0u);
    for (int cy = -4; cy <= 3; ++cy)
        for (int cx = -4; cx <= 3; ++cx) {
            const Coordinates c(cx, cy);
            ASSERT_EQ(bytes_of(world->inspect(c)), bytes_of(local.inspect(c))) << cx << "," << cy;
            std::string expected;
            local.read_visible(c, [&](const std::string& v) { expected = v; });
            ASSERT_EQ(visible_now(*world, c), expected) << cx << "," << cy;
        }
    EXPECT_EQ(world->stored_chunks(), local.stored_chunks());
    EXPECT_GT(world->stored_chunks(), 4u);
}

// The squares of chunks [lo, hi]^2 as Redis holds them (seed mines, all
// closed and unnumbered, where no key), and which chunks are stored.
struct Snapshot {
    std::map<std::pair<int, int>, Chunk> chunks;
    std::set<std::pair<int, int>> stored;
    Square at(int x, int y) const {
        const Coordinates c = utils::to_chunk_coordinates(Coordinates(x, y));
        return chunks.at({c.x(), c.y()}).get(x & 15, y & 15);
    }
};

Snapshot snapshot(RedisProcess& redis, const WorldSettings& settings, int lo, int hi) {
    Snapshot s;
    const FieldSeeder seeder(settings.density, settings.variation);
    RedisCommand mget{"MGET"};
    std::vector<Coordinates> order;
    for (int cy = lo; cy <= hi; ++cy)
        for (int cx = lo; cx <= hi; ++cx) {
            mget.push_back(RedisKeys("world").chunk({cx, cy}));
            order.emplace_back(cx, cy);
        }
    const RedisValue reply = redis.command(mget);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Coordinates& c = order[i];
        Chunk chunk = seeder.generate(settings.seed, c);
        std::uint64_t version = 0;
        if (reply.elements.at(i).type == RedisValue::Type::string) {
            const std::string& value = reply.elements[i].text;
            EXPECT_TRUE(decode_stored_chunk(value.data(), value.size(), chunk, version));
            s.stored.insert({c.x(), c.y()});
        }
        s.chunks[{c.x(), c.y()}] = chunk;
    }
    return s;
}

// Two servers acting at once, many times on the same few chunks: every
// transaction that wrote did so on what it read, so the world ends as some
// one-after-the-other order of the actions leaves it. Checked by what
// holds after any such order: each stored number counts the mines around
// it; no opened 0 has a closed neighbour (flags are only ever set, never
// taken back, and the floods' bound lies outside the area looked at);
// every open that was not dropped left its square opened or flagged, every
// flag that wrote left it flagged. And each server's players were told the
// world's last state of every chunk they hold.
TEST_F(RedisWorldTest, ConcurrentActionsOfTwoServersStayConsistent) {
    const WorldSettings settings{77, 0.12, 0.0};
    constexpr int LO = -4, HI = 3;  // every square here is within every action's flood bound
    struct Side {
        boost::asio::io_service io;
        std::unique_ptr<RedisWorld> world;
        std::vector<Action> actions;
        std::vector<std::pair<Action, RedisWorld::Outcome>> outcomes;
        Heard heard;
        std::atomic<bool> done{false};
    };
    Side sides[2];
    const FieldSeeder seeder(settings.density, settings.variation);
    for (int s = 0; s < 2; ++s) {
        Side& side = sides[s];
        side.world = make_world("world", settings, &side.io);
        side.heard.listen(*side.world);
        side.world->set_action_observer(
            [&side](const Action& a, RedisWorld::Outcome o) { side.outcomes.emplace_back(a, o); });
        for (int cy = LO; cy <= HI; ++cy)
            for (int cx = LO; cx <= HI; ++cx) side.world->watch({cx, cy});
        // Actions within chunks [-1, 0]^2; flags only on the seed's mines,
        // each square flagged once and by one side only (x parity).
        std::mt19937 rng(100 + s);
        std::uniform_int_distribution<int> pos(-16, 15), kind(0, 9);
        std::set<std::pair<int, int>> flagged;
        while (side.actions.size() < 250) {
            const int k = kind(rng), x = pos(rng), y = pos(rng);
            if (k >= 7) {
                const Coordinates c = utils::to_chunk_coordinates(Coordinates(x, y));
                if ((x & 1) != s || !seeder.generate(settings.seed, c).get(x & 15, y & 15).is_mine ||
                    !flagged.insert({x, y}).second)
                    continue;
                side.actions.push_back({Action::Kind::flag, x, y});
            } else {
                side.actions.push_back({k == 0 ? Action::Kind::clear_at : Action::Kind::open, x, y});
            }
        }
    }
    for (Side& side : sides) ASSERT_TRUE(gk::test::run_until(side.io, [&] { return side.world->ready(); }));

    std::vector<std::thread> threads;
    for (Side& side : sides)
        threads.emplace_back([&side, &sides] {
            // In bursts, so that both servers' transactions interleave.
            for (std::size_t i = 0; i < side.actions.size(); ++i) {
                side.world->apply(side.actions[i]);
                if (i % 10 == 9) gk::test::run_until(side.io, [&] { return side.world->busy() < 3; }, 30s);
            }
            gk::test::run_until(side.io, [&] { return side.world->busy() == 0; }, 60s);
            side.done = true;
            gk::test::run_until(side.io, [&] { return sides[0].done && sides[1].done; }, 60s);
        });
    for (auto& t : threads) t.join();
    for (Side& side : sides) ASSERT_EQ(side.world->busy(), 0u);

    const Snapshot end = snapshot(redis, settings, LO - 1, HI + 1);
    // Stored numbers count the mines around them.
    for (int y = 16 * LO; y < 16 * (HI + 1); ++y)
        for (int x = 16 * LO; x < 16 * (HI + 1); ++x) {
            const Coordinates c = utils::to_chunk_coordinates(Coordinates(x, y));
            if (!end.stored.count({c.x(), c.y()})) continue;
            int mines = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && end.at(x + dx, y + dy).is_mine) ++mines;
            ASSERT_EQ(end.at(x, y).number, mines) << "square " << x << "," << y;
        }
    // No opened 0 next to a closed square.
    for (int y = 16 * LO; y < 16 * (HI + 1); ++y)
        for (int x = 16 * LO; x < 16 * (HI + 1); ++x) {
            const Square square = end.at(x, y);
            if (square.state != OPENED || square.is_mine || square.number != 0) continue;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 16 * LO || ny < 16 * LO || nx >= 16 * (HI + 1) || ny >= 16 * (HI + 1)) continue;
                    ASSERT_NE(end.at(nx, ny).state, CLOSED) << "opened 0 at " << x << "," << y;
                }
        }
    // Every action that was not dropped left its mark.
    std::uint64_t dropped = 0, conflicts = 0, attempts = 0;
    for (Side& side : sides) {
        ASSERT_EQ(side.outcomes.size(), side.actions.size());
        for (const auto& [action, outcome] : side.outcomes) {
            if (outcome == RedisWorld::Outcome::dropped) continue;
            const SquareState state = end.at(action.x, action.y).state;
            if (action.kind == Action::Kind::open) {
                EXPECT_NE(state, CLOSED) << "open at " << action.x << "," << action.y;
            }
            if (action.kind == Action::Kind::flag && outcome == RedisWorld::Outcome::committed) {
                EXPECT_EQ(state, FLAGGED) << "flag at " << action.x << "," << action.y;
            }
        }
        dropped += side.world->counters().dropped;
        conflicts += side.world->counters().conflicts;
        attempts += side.world->counters().attempts;
    }
    // Every action one side sent the ground's owner was run there once, or
    // taken back unread.
    EXPECT_EQ(sides[0].world->counters().forwarded + sides[1].world->counters().forwarded,
              sides[0].world->counters().served + sides[1].world->counters().served +
                  sides[0].world->counters().reclaimed + sides[1].world->counters().reclaimed);
    // Both servers read the same world, and told their players its last state.
    for (int cy = LO; cy <= HI; ++cy)
        for (int cx = LO; cx <= HI; ++cx) {
            const Chunk chunk = sides[0].world->inspect({cx, cy});
            ASSERT_EQ(bytes_of(chunk), bytes_of(sides[1].world->inspect({cx, cy})));
            const std::string shown = end.stored.count({cx, cy}) ? visible_chunk_bytes(chunk) : ALL_CLOSED;
            for (Side& side : sides) {
                auto it = side.heard.last.find({cx, cy});
                if (it == side.heard.last.end())
                    EXPECT_EQ(shown, ALL_CLOSED) << "chunk " << cx << "," << cy << " changed unheard";
                else
                    EXPECT_EQ(it->second, shown) << "chunk " << cx << "," << cy << " last heard stale";
            }
        }
    std::cout << "two servers, " << sides[0].actions.size() + sides[1].actions.size() << " actions: " << attempts
              << " transactions begun, " << conflicts << " conflicts, " << dropped << " dropped\n";
}

// The first server to act on a ground owns it; another's actions there are
// sent to the owner, run there and answered, without conflicts. An owner
// that vanishes without a word loses the ground once its lease lapses, and
// nothing sent to it unread is lost; one that closes gives its leases up.
TEST_F(RedisWorldTest, AGroundsActionsRunAtItsOwnerUntilItIsGone) {
    auto a = make_world();
    auto b = make_world();
    std::map<std::pair<int, int>, RedisWorld::Outcome> at_b;
    b->set_action_observer([&](const Action& action, RedisWorld::Outcome o) { at_b[{action.x, action.y}] = o; });
    ASSERT_TRUE(settle([&] { return a->ready() && b->ready(); }));
    const std::string lease = RedisKeys("world").ground_owner(RedisWorld::ground_of({0, 0}));

    a->apply({Action::Kind::flag, 1, 1});
    ASSERT_TRUE(settle([&] { return a->busy() == 0; }));
    EXPECT_EQ(redis.command({"EXISTS", lease}).integer, 1) << "the first to act took no lease";
    constexpr int SENT = 12;  // all on chunk (0, 0)
    for (int i = 0; i < SENT; ++i) b->apply({Action::Kind::flag, 2 + i, 5});
    ASSERT_TRUE(settle([&] { return b->busy() == 0 && a->busy() == 0; }));
    EXPECT_EQ(b->counters().forwarded, std::uint64_t{SENT});
    EXPECT_EQ(a->counters().served, std::uint64_t{SENT});
    EXPECT_EQ(b->counters().commits, std::uint64_t{SENT}) << "counted where the players are";
    EXPECT_EQ(a->counters().commits, 1u);
    EXPECT_EQ(a->counters().conflicts + b->counters().conflicts, 0u);
    ASSERT_EQ(at_b.size(), std::size_t{SENT});
    for (const auto& [square, outcome] : at_b) EXPECT_EQ(outcome, RedisWorld::Outcome::committed) << square.first;

    // Gone without closing, as a crashed server: what b sends it is taken
    // back unread from its inbox, until the lease lapses and b runs it.
    a.reset();
    b->apply({Action::Kind::flag, 3, 7});
    ASSERT_TRUE(settle([&] { return b->busy() == 0; }));
    EXPECT_EQ(at_b.at({3, 7}), RedisWorld::Outcome::committed);
    EXPECT_GE(b->counters().reclaimed, 1u);
    EXPECT_EQ(b->counters().forwarded, SENT + b->counters().reclaimed) << "every send taken back but the first";
    EXPECT_EQ(b->counters().dropped, 0u);
    for (const RedisValue& inbox : redis.command({"KEYS", RedisKeys("world").inbox("*")}).elements)
        EXPECT_EQ(redis.command({"LLEN", inbox.text}).integer, 0) << inbox.text << " holds messages nobody reads";
    const Chunk chunk = b->inspect({0, 0});
    EXPECT_EQ(chunk.get(1, 1).state, FLAGGED);
    EXPECT_EQ(chunk.get(3, 7).state, FLAGGED);
    for (int i = 0; i < SENT; ++i) EXPECT_EQ(chunk.get(2 + i, 5).state, FLAGGED) << 2 + i;

    b->close();
    io.restart();
    io.run_for(10s);
    EXPECT_EQ(redis.command({"EXISTS", lease}).integer, 0) << "a closed world kept its lease";
}

// Redis goes away and comes back with its data: actions in between are
// dropped, nothing either world wrote before is lost, and changes are heard
// again once the subscriptions are restored.
TEST_F(RedisWorldTest, RedisStoppedAndStartedAgain) {
    auto a = make_world();
    auto b = make_world();
    Heard heard;
    heard.listen(*b);
    b->watch({0, 0});
    ASSERT_TRUE(settle([&] { return a->ready() && b->ready(); }));
    a->apply({Action::Kind::flag, 3, 3});
    ASSERT_TRUE(settle([&] { return heard.has(0, 0, square_is(3, 3, FLAGGED)); }));

    redis.stop(/*save=*/true);
    ASSERT_TRUE(settle([&] { return !a->ready() && !b->ready(); }));
    a->apply({Action::Kind::flag, 5, 5});
    ASSERT_TRUE(settle([&] { return a->counters().dropped == 1 && a->busy() == 0; }));
    // A chunk request meanwhile is answered from what was last told.
    EXPECT_EQ(static_cast<unsigned char>(visible_now(*b, {0, 0})[16 * 3 + 3]), FLAGGED);

    redis.start();
    ASSERT_TRUE(settle([&] { return a->ready() && b->ready(); }));
    a->apply({Action::Kind::flag, 7, 7});
    ASSERT_TRUE(settle([&] { return heard.has(0, 0, square_is(7, 7, FLAGGED)); }));
    const std::string seen = heard.last.at({0, 0});
    EXPECT_EQ(static_cast<unsigned char>(seen[16 * 3 + 3]), FLAGGED);
    EXPECT_EQ(static_cast<unsigned char>(seen[16 * 5 + 5]), CLOSED);
    EXPECT_EQ(a->counters().dropped, 1u);
}

// A Redis that lost everything (restarted without saving) gets the
// settings back from a running world, so a server started later plays the
// same world.
TEST_F(RedisWorldTest, SettingsComeBackAfterRedisLostItsData) {
    auto a = make_world();
    ASSERT_TRUE(settle([&] { return a->ready(); }));
    redis.stop(/*save=*/false);
    redis.start();
    ASSERT_TRUE(settle([&] { return a->ready(); }));
    ASSERT_TRUE(settle([&] { return redis.command({"GET", "world:settings"}).type == RedisValue::Type::string; }));
    EXPECT_EQ(make_world("world", WorldSettings{5, 0.5, 0.0})->settings().seed, SETTINGS.seed);
}

// close() lets the transactions under way end, drops what waits, and
// leaves no work on the loop; what was committed is in Redis.
TEST_F(RedisWorldTest, CloseEndsWithEveryReplyIn) {
    auto world = make_world();
    ASSERT_TRUE(settle([&] { return world->ready(); }));
    std::map<std::pair<int, int>, RedisWorld::Outcome> outcomes;
    world->set_action_observer([&](const Action& a, RedisWorld::Outcome o) { outcomes[{a.x, a.y}] = o; });
    // Far apart: they run side by side, one per connection; the rest wait.
    for (int i = 0; i < 8; ++i) world->apply({Action::Kind::flag, 16 * 20 * i + 1, 1});
    io.restart();
    io.poll();
    EXPECT_NO_THROW(world->close());
    io.restart();
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "work left on the loop after close";
    ASSERT_EQ(outcomes.size(), 8u);
    for (const auto& [square, outcome] : outcomes) {
        const Coordinates c = utils::to_chunk_coordinates(Coordinates(square.first, square.second));
        const bool stored = redis.command({"EXISTS", RedisKeys("world").chunk(c)}).integer == 1;
        EXPECT_EQ(stored, outcome == RedisWorld::Outcome::committed) << square.first;
    }
}

}  // namespace
}  // namespace gk::server::test
