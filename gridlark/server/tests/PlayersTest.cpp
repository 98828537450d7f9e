// The players extension on the server: who hears of it, names, scores,
// news, a world that remembers its players (SQLite and Redis), the ranking.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gk/Chunk.h>
#include <gk/Client.h>
#include <gk/Game.h>
#include <gk/RemoteMatch.h>
#include <gk/SaveLoad.h>
#include <gk/redis_world/RedisPlayerBus.h>
#include <gk/server/OpenWorld.h>
#include <gk/testing/RunLoop.h>
#include <gk/world/PlayerNames.h>
#include <gk/testing/RedisProcess.h>
#include <gk/testing/ServerTestSupport.h>

namespace gk::server::test {
namespace {

using gk::message::News;

std::string token_of(char fill) { return std::string(32, fill); }

MessageWrapper named_join(const std::string& name, const std::string& token, int x = 0, int y = 0) {
    MessageWrapper m = join_at(x, y);
    m.mutable_hello()->set_features(gk::message::FEATURE_PLAYERS);
    m.mutable_hello()->set_name(name);
    m.mutable_hello()->set_token(token);
    return m;
}

bool is(const MessageWrapper& m, MessageWrapper::Type t) { return m.type() == t; }

// Joins with a name and returns the first PLAYER_STATE.
gk::message::PlayerState join_named(TestPlayer& p, const std::string& name, const std::string& token) {
    p.send(named_join(name, token));
    auto got = p.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::PLAYER_STATE); });
    if (!got) throw std::runtime_error("no PLAYER_STATE for " + name);
    for (const auto& m : *got) {
        if (is(m, MessageWrapper::WELCOME)) {
            EXPECT_FALSE(m.has_playerstate());
        }
    }
    return got->back().playerstate();
}

boost::optional<gk::message::PlayerState> next_state(TestPlayer& p, std::chrono::milliseconds limit = REPLY_TIMEOUT) {
    auto got = p.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::PLAYER_STATE); }, limit);
    if (!got) return boost::none;
    return got->back().playerstate();
}

// Squares of chunk (cx, cy) on the server's board now, by what they are.
struct Ground {
    std::vector<std::pair<int, int>> mines, numbers, zeros;
};
Ground ground(RunningServer& server, int cx, int cy) {
    Ground g;
    const std::string raw = server.raw_chunk(cx, cy);
    for (int i = 0; i < 256; ++i) {
        const auto b = static_cast<unsigned char>(raw[static_cast<std::size_t>(i)]);
        if ((b & 0x07) != 0) continue;  // only closed squares
        const std::pair<int, int> at{cx * 16 + i % 16, cy * 16 + i / 16};
        if (b & 0x08)
            g.mines.push_back(at);
        else if ((b >> 4) == 0)
            g.zeros.push_back(at);
        else
            g.numbers.push_back(at);
    }
    return g;
}

// Opened squares in the chunks a flood from chunk (0, 0) may reach.
int opened_around_origin(RunningServer& server) {
    int opened = 0;
    for (int cy = -Game::FLOOD_CHUNK_RADIUS; cy <= Game::FLOOD_CHUNK_RADIUS; ++cy)
        for (int cx = -Game::FLOOD_CHUNK_RADIUS; cx <= Game::FLOOD_CHUNK_RADIUS; ++cx) {
            const std::string raw = server.raw_chunk(cx, cy);
            for (char c : raw) opened += (static_cast<unsigned char>(c) & 0x07) == 1;
        }
    return opened;
}

TEST(Players, EachActionGivesItsScore) {
    ServerOptions options = test_options();
    options.mine_penalty = 50;
    RunningServer server(options, 0.2);
    TestPlayer p(server.port());
    const auto first = join_named(p, "alice", token_of('a'));
    EXPECT_EQ(first.name(), "alice");
    EXPECT_EQ(first.score(), 0);
    EXPECT_FALSE(first.returning());

    const Ground g = ground(server, 0, 0);
    ASSERT_FALSE(g.mines.empty());
    ASSERT_GE(g.numbers.size(), 2u);
    ASSERT_FALSE(g.zeros.empty()) << "density 0.2 leaves a 0 in chunk (0, 0)";

    struct Step {
        const char* what;
        MessageWrapper action;
        bool flood;  // the squares opened are counted on the board
        long long score, opens, mines, flags;
    };
    const auto [mx, my] = g.mines.front();
    const auto [nx, ny] = g.numbers.front();
    const auto [zx, zy] = g.zeros.front();
    std::vector<Step> steps = {
        {"a number", open_at(nx, ny), false, 1, 1, 0, 0},
        {"a mine", open_at(mx, my), false, -50, 0, 1, 0},
        {"a flag", flag_at(g.numbers.back().first, g.numbers.back().second), false, 0, 0, 0, 1},
        {"the flag taken away", flag_at(g.numbers.back().first, g.numbers.back().second), false, 0, 0, 0, -1},
        {"a 0: the flood", open_at(zx, zy), true, 0, 0, 0, 0},
    };
    long long score = 0, opens = 0, mines = 0, flags = 0;
    for (Step& step : steps) {
        SCOPED_TRACE(step.what);
        const int before = step.flood ? opened_around_origin(server) : 0;
        p.send(step.action);
        auto state = next_state(p);
        ASSERT_TRUE(state);
        if (step.flood) {
            const int revealed = opened_around_origin(server) - before;
            ASSERT_GT(revealed, 1) << "a 0 opens its neighbours";
            step.score = step.opens = revealed;
        }
        score += step.score;
        opens += step.opens;
        mines += step.mines;
        flags += step.flags;
        EXPECT_EQ(state->score(), score);
        EXPECT_EQ(state->opens(), opens);
        EXPECT_EQ(state->mines(), mines);
        EXPECT_EQ(state->flags(), flags);
    }
    // Opening an opened mine again changes nothing and tells nothing.
    p.send(open_at(mx, my));
    EXPECT_FALSE(next_state(p, 500ms));
}

TEST(Players, TheMinePenaltyIsTheServersOption) {
    ServerOptions options = test_options();
    options.mine_penalty = 7;
    RunningServer server(options, 0.2);
    TestPlayer p(server.port());
    join_named(p, "bob", token_of('b'));
    const auto [mx, my] = ground(server, 0, 0).mines.front();
    p.send(open_at(mx, my));
    auto got = p.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::NEWS); });
    ASSERT_TRUE(got);
    const News& news = got->back().news();
    EXPECT_EQ(news.kind(), News::MINE);
    EXPECT_TRUE(news.own());
    EXPECT_EQ(news.penalty(), 7);
    EXPECT_EQ(news.x(), mx);
    EXPECT_EQ(news.y(), my);
    auto state = next_state(p);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->score(), -7);
}

// A player of the extension nearby hears of the mine with the opener's
// name; one far away does not; a player without the extension hears
// nothing of any of it, and every message it gets is one of the plain
// protocol, without a field it does not know.
TEST(Players, NewsGoesToNearPlayersOfTheExtensionOnly) {
    RunningServer server(test_options(), 0.2);
    TestPlayer plain(server.port());
    plain.join(0, 0);
    TestPlayer opener(server.port()), near(server.port()), far(server.port());
    join_named(opener, "opener", token_of('o'));
    join_named(near, "near", token_of('n'));
    join_named(far, "far", token_of('f'));
    far.send(move_to(1000, 1000));
    // Near: shown the chunk of the mine. Far: shown only far-away chunks.
    ASSERT_TRUE(near.fetch_chunk(0, 0));
    ASSERT_TRUE(far.fetch_chunk(62, 62));

    const Ground g = ground(server, 0, 0);
    const auto [mx, my] = g.mines.front();
    opener.send(open_at(mx, my));
    opener.send(flag_at(g.numbers.front().first, g.numbers.front().second));
    MessageWrapper ask;
    ask.set_type(MessageWrapper::RANKING_REQUEST);
    opener.send(ask);
    ASSERT_TRUE(opener.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::RANKING); }));

    auto heard = near.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::NEWS); });
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->back().news().kind(), News::MINE);
    EXPECT_EQ(heard->back().news().name(), "opener");
    EXPECT_FALSE(heard->back().news().own());
    EXPECT_FALSE(far.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::NEWS); }, 500ms));

    int fence = 0;
    std::vector<MessageWrapper> seen;
    for (int round = 0; round < 2; ++round) {
        auto part = plain.fetch_chunk(0, ++fence);
        ASSERT_TRUE(part);
        seen.insert(seen.end(), part->begin(), part->end());
        server.tick();
    }
    ASSERT_FALSE(seen.empty());
    for (const MessageWrapper& m : seen) {
        EXPECT_GE(m.type(), 1);
        EXPECT_LE(m.type(), 9) << m.DebugString();
        EXPECT_FALSE(m.has_hello() || m.has_playerstate() || m.has_news() || m.has_ranking()) << m.DebugString();
        EXPECT_TRUE(m.GetReflection()->GetUnknownFields(m).empty()) << m.DebugString();
    }
}

// A client of the plain protocol made of the game's own connection and
// networked match, wired as the game program wires them when it does not
// ask for the extension. It counts what each of the Client's signals
// raised.
struct SeedClient {
    explicit SeedClient(std::uint16_t port) {
        client.ev_welcome.connect([this](const gk::message::Welcome& w) {
            ++raised["welcome"];
            id = w.your_id();
        });
        client.ev_update_chunk.connect([this](const gk::message::ChunkBytes& msg) {
            ++raised["chunk"];
            match.chunk_update_handler(msg);
            chunks[{msg.x(), msg.y()}] = msg.data();
        });
        client.ev_player_join.connect([this](const gk::message::Player& p) {
            ++raised["join"];
            joined.insert(p.id());
            positions[p.id()] = {p.x(), p.y()};
        });
        client.ev_player_quit.connect([this](const gk::message::Player& p) {
            ++raised["quit"];
            quit.insert(p.id());
        });
        client.ev_cursor_move.connect([this](const gk::message::CursorMove& m) {
            ++raised["move"];
            positions[m.id()] = {m.x(), m.y()};
        });
        client.ev_extension.connect([this](const MessageWrapper& m) {
            ++raised["extension"];
            extension_kinds.insert(MessageWrapper::Type_Name(m.type()));
        });
        client.connect("127.0.0.1", std::to_string(port));
    }
    bool run_until(const std::function<bool()>& done) { return gk::test::run_until(io, done, REPLY_TIMEOUT); }
    int total_raised() const {
        int n = 0;
        for (const auto& [kind, count] : raised) n += count;
        return n;
    }

    // Declared first: the connection and the match go before the loop.
    boost::asio::io_service io;
    gk::Client client{io};
    gk::RemoteMatch match{client};
    int id = 0;
    std::map<std::string, int> raised;
    std::set<std::string> extension_kinds;
    std::set<int> joined, quit;
    // Where each other player is, as told by its join and its moves.
    std::map<int, std::pair<int, int>> positions;
    std::map<std::pair<int, int>, std::string> chunks;
};

// The kind named on the first line of each "Message received:" record that
// gk::Client logged (its DebugString starts with the type).
std::vector<std::string> received_kinds(const std::string& log) {
    const std::string mark = "Message received: type: ";
    std::vector<std::string> kinds;
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const auto begin = at + mark.size();
        kinds.push_back(log.substr(begin, log.find('\n', begin) - begin));
    }
    return kinds;
}

// The specified client modules against this server, with a named player of
// the extension playing next to them (on the server's loop, and on
// connection loops of their own): every frame the plain client gets is one
// of the plain protocol's kinds and reaches one of the plain signals. It
// sees the named player come, move, open and go as before, and nothing of
// its score, its mine news or its ranking, though it is shown the mine's
// chunk.
TEST(Players, ASeedClientNextToANamedPlayerGetsOnlyThePlainProtocol) {
    for (const int threads : {0, 2}) {
        SCOPED_TRACE("connection loops: " + std::to_string(threads));
        // Before the server, so that it ends after the server's loops log
        // their last lines.
        LogCapture log;
        RunningServer server(test_options(), 0.2, threads);
        const Ground g = ground(server, 0, 0);
        ASSERT_FALSE(g.mines.empty());
        ASSERT_GE(g.numbers.size(), 2u);

        SeedClient seed(server.port());
        ASSERT_TRUE(seed.run_until([&] { return seed.id != 0; }));
        for (int cy = -1; cy <= 1; ++cy)
            for (int cx = -1; cx <= 1; ++cx) seed.match.get(cx * 16, cy * 16);
        ASSERT_TRUE(seed.run_until([&] { return seed.chunks.size() >= 9; }));

        TestPlayer named(server.port());
        named.send(named_join("neighbour", token_of('q')));
        auto joined = named.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::PLAYER_STATE); });
        ASSERT_TRUE(joined);
        ASSERT_TRUE(is(joined->front(), MessageWrapper::WELCOME));
        const int named_id = joined->front().welcome().your_id();
        ASSERT_TRUE(named.fetch_chunk(0, 0));
        const auto [mx, my] = g.mines.front();
        named.send(open_at(g.numbers[0].first, g.numbers[0].second));
        named.send(open_at(mx, my));
        named.send(flag_at(g.numbers[1].first, g.numbers[1].second));
        named.send(move_to(5, 6));
        MessageWrapper ask;
        ask.set_type(MessageWrapper::RANKING_REQUEST);
        named.send(ask);
        auto heard = named.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::RANKING); });
        ASSERT_TRUE(heard);
        bool mine_news = false;
        for (const MessageWrapper& m : *heard) mine_news |= is(m, MessageWrapper::NEWS);
        EXPECT_TRUE(mine_news) << "the named player hears of its mine";

        // The seed client sees the opened mine in its chunk and the named
        // player's cursor (a join and a move not yet told are told as one
        // join where it is now); then it plays a square of its own.
        const std::size_t mine_at = static_cast<std::size_t>((my & 15) * 16 + (mx & 15));
        ASSERT_TRUE(seed.run_until([&] {
            server.tick();
            const std::string& chunk = seed.chunks[{0, 0}];
            return chunk.size() == 256 && (chunk[mine_at] & 0x07) == 1 &&
                   seed.positions[named_id] == std::make_pair(5, 6);
        }));
        EXPECT_TRUE(seed.joined.count(named_id));
        const int chunks_before = seed.raised["chunk"];
        seed.match.open_square_handler(g.numbers.back().first, g.numbers.back().second);
        ASSERT_TRUE(seed.run_until([&] { return seed.raised["chunk"] > chunks_before; }));

        named.disconnect();
        ASSERT_TRUE(seed.run_until([&] {
            server.tick();
            return seed.quit.count(named_id) != 0;
        }));
        // Past the roster's write and the count of players online.
        gk::test::run_for(seed.io, PlayerRoster::WRITE_INTERVAL + 200ms);

        EXPECT_EQ(seed.raised["extension"], 0);
        EXPECT_TRUE(seed.extension_kinds.empty());
        const std::vector<std::string> kinds = received_kinds(log.text());
        EXPECT_EQ(static_cast<int>(kinds.size()), seed.total_raised()) << "a frame reached no signal";
        const std::set<std::string> plain = {"WELCOME", "CHUNK_BYTES", "PLAYER_JOIN", "CURSOR_MOVE", "PLAYER_QUIT"};
        for (const std::string& kind : kinds) EXPECT_TRUE(plain.count(kind)) << kind;
        for (const char* field : {"hello {", "playerstate {", "news {", "ranking {"})
            EXPECT_EQ(log.text().find(field), std::string::npos) << field;
    }
}

TEST(Players, BadNamesAreRefusedWithTheReason) {
    RunningServer server;
    struct Case {
        std::string name;
        std::string token;
        std::string text;
    };
    const Case cases[] = {
        {std::string(25, 'n'), token_of('t'), "the name is longer than 24 characters"},
        {"esc\x1b[2J", token_of('t'), "the name holds a control character"},
        {"bad\xff", token_of('t'), "the name is not valid UTF-8"},
        {"", token_of('t'), "the name is empty"},
        {"fine", "short", "the player's token is not 32 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TestPlayer p(server.port());
        p.send(named_join(c.name, c.token));
        auto got = p.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::NEWS); });
        ASSERT_TRUE(got);
        for (const MessageWrapper& m : *got) EXPECT_NE(m.type(), MessageWrapper::WELCOME);
        EXPECT_EQ(got->back().news().kind(), News::NAME_REFUSED);
        EXPECT_EQ(got->back().news().text(), c.text);
        EXPECT_TRUE(p.closed_by_server());
    }
}

TEST(Players, ADroppedActionIsExplained) {
    RunningServer server;
    TestPlayer p(server.port());
    join_named(p, "far", token_of('d'));
    p.send(open_at(500, 0));
    auto got = p.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::NEWS); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->back().news().kind(), News::DROPPED);
    EXPECT_EQ(got->back().news().reason(), News::TOO_FAR);
}

TEST(Players, TheNewerClientWithATokenTakesOver) {
    RunningServer server(test_options(), 0.2);
    TestPlayer older(server.port());
    join_named(older, "twin", token_of('w'));
    const auto [nx, ny] = ground(server, 0, 0).numbers.front();
    older.send(move_to(3, 4));
    older.send(open_at(nx, ny));
    ASSERT_TRUE(next_state(older));

    TestPlayer newer(server.port());
    const auto state = join_named(newer, "twin", token_of('w'));
    EXPECT_EQ(state.score(), 1);
    EXPECT_TRUE(state.returning());
    EXPECT_EQ(state.x(), 3);
    EXPECT_EQ(state.y(), 4);
    auto told = older.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::NEWS); });
    ASSERT_TRUE(told);
    EXPECT_EQ(told->back().news().kind(), News::TAKEN_OVER);
    EXPECT_TRUE(older.closed_by_server());
}

// Plays as `name` with `token`: scores one square, moves to (x, y), leaves.
// Returns the score.
long long play_and_leave(RunningServer& server, const std::string& name, const std::string& token, int x, int y) {
    TestPlayer p(server.port());
    join_named(p, name, token);
    const auto [nx, ny] = ground(server, 0, 0).numbers.front();
    p.send(open_at(nx, ny));
    auto state = next_state(p);
    if (!state) throw std::runtime_error("no state after an open");
    p.send(move_to(x, y));
    // A fence: the move has been handled once its answer comes.
    if (!p.fetch_chunk(0, 0)) throw std::runtime_error("no fence");
    p.disconnect();
    return state->score();
}

void expect_returning(RunningServer& server, const std::string& name, const std::string& token, long long score,
                      int x, int y) {
    TestPlayer back(server.port());
    const auto state = join_named(back, name, token);
    EXPECT_TRUE(state.returning());
    EXPECT_EQ(state.name(), name);
    EXPECT_EQ(state.score(), score);
    EXPECT_EQ(state.opens(), score);
    EXPECT_EQ(state.x(), x);
    EXPECT_EQ(state.y(), y);
}

TEST(Players, AReturningPlayerIsRestoredAfterARestart) {
    const std::string dir = ::testing::TempDir() + "players-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    ServerOptions options = test_options();
    options.world = dir + "/world.db";
    long long score = 0;
    {
        RunningServer server(options, 0.2);
        score = play_and_leave(server, "carol", token_of('c'), -7, 12);
        ASSERT_EQ(score, 1);
        // A newcomer with another token is not carol.
        TestPlayer other(server.port());
        const auto fresh = join_named(other, "dave", token_of('e'));
        EXPECT_FALSE(fresh.returning());
        EXPECT_EQ(fresh.score(), 0);
    }
    {
        RunningServer server(options, 0.2);
        expect_returning(server, "carol", token_of('c'), score, -7, 12);
    }
    // The token is kept only as its hash.
    const std::string bytes = read_text(options.world) + read_text(options.world + "-wal");
    EXPECT_EQ(bytes.find(token_of('c')), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Players travel with their world: exported with it, imported into a new
// world, they come back with their tokens, names, scores and places. The
// file keeps only the tokens' hashes, and the game's own reader still
// reads it.
TEST(Players, AnExportedWorldBringsItsPlayersToItsNewHome) {
    const std::string dir = ::testing::TempDir() + "players-export-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ServerOptions options = test_options();
    options.world = dir + "/old.db";
    long long carol = 0, dave = 0;
    {
        RunningServer server(options, 0.2);
        carol = play_and_leave(server, "carol", token_of('c'), -7, 12);
        dave = play_and_leave(server, "dave", token_of('d'), 30, -4);
    }
    const std::string file = dir + "/old.json";
    const ExportReport exported = export_world(options.world, file);
    EXPECT_EQ(exported.players, 2u);
    const std::string text = read_text(file);
    EXPECT_EQ(text.find(token_of('c')), std::string::npos) << "a token in the file";
    EXPECT_NE(text.find(token_key(token_of('c'))), std::string::npos) << "the token's hash is not in the file";
    const auto loaded = Loader::loadGame(file);
    ASSERT_TRUE(loaded) << "the game's reader refused the export";
    EXPECT_EQ(loaded->board.chunk_count(), exported.chunks);

    const ImportReport imported = import_world(dir + "/new.db", file, options);
    EXPECT_EQ(imported.players, 2u);
    options.world = dir + "/new.db";
    {
        RunningServer server(options, 0.2);
        expect_returning(server, "carol", token_of('c'), carol, -7, 12);
        expect_returning(server, "dave", token_of('d'), dave, 30, -4);
        TestPlayer stranger(server.port());
        EXPECT_FALSE(join_named(stranger, "carol", token_of('x')).returning()) << "a name is not a token";
    }
    std::filesystem::remove_all(dir);
}

TEST(Players, RankingListsTheBestAndTheAskersPlace) {
    RunningServer server(test_options(), 0.2);
    const Ground g = ground(server, 0, 0);
    ASSERT_GE(g.numbers.size(), 3u);
    // Scores: ann 2, ben 1, cat -50 (a mine).
    TestPlayer ann(server.port()), ben(server.port()), cat(server.port());
    join_named(ann, "ann", token_of('1'));
    join_named(ben, "ben", token_of('2'));
    join_named(cat, "cat", token_of('3'));
    ann.send(open_at(g.numbers[0].first, g.numbers[0].second));
    ASSERT_TRUE(next_state(ann));
    ann.send(open_at(g.numbers[1].first, g.numbers[1].second));
    ASSERT_TRUE(next_state(ann));
    ben.send(open_at(g.numbers[2].first, g.numbers[2].second));
    ASSERT_TRUE(next_state(ben));
    cat.send(open_at(g.mines[0].first, g.mines[0].second));
    ASSERT_TRUE(next_state(cat));

    MessageWrapper ask;
    ask.set_type(MessageWrapper::RANKING_REQUEST);
    cat.send(ask);
    auto got = cat.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::RANKING); });
    ASSERT_TRUE(got);
    const auto& ranking = got->back().ranking();
    ASSERT_EQ(ranking.top_size(), 3);
    EXPECT_EQ(ranking.top(0).name(), "ann");
    EXPECT_EQ(ranking.top(0).score(), 2);
    EXPECT_EQ(ranking.top(1).name(), "ben");
    EXPECT_EQ(ranking.top(2).name(), "cat");
    EXPECT_EQ(ranking.top(2).score(), -50);
    EXPECT_EQ(ranking.own_rank(), 3);
    EXPECT_EQ(ranking.own_score(), -50);

    // A player without the extension may not ask.
    TestPlayer plain(server.port());
    plain.join();
    plain.send(ask);
    EXPECT_TRUE(plain.closed_by_server());
}

TEST(PlayersOnRedis, LeaveOneServerAndReturnOnTheOther) {
    RedisProcess redis;
    ServerOptions options = test_options();
    options.world = redis.url("players");
    RunningServer a(options, 0.2), b(options, 0.2);
    const long long score = play_and_leave(a, "erin", token_of('r'), 20, -3);
    ASSERT_EQ(score, 1);
    // The leave is written within the roster's interval.
    std::this_thread::sleep_for(PlayerRoster::WRITE_INTERVAL + 500ms);
    expect_returning(b, "erin", token_of('r'), score, 20, -3);

    // One ranking for both servers.
    TestPlayer on_a(a.port());
    join_named(on_a, "finn", token_of('s'));
    const auto [mx, my] = ground(a, 0, 0).mines.front();
    on_a.send(open_at(mx, my));
    ASSERT_TRUE(next_state(on_a));
    TestPlayer on_b(b.port());
    join_named(on_b, "gus", token_of('t'));
    // finn's count reaches Redis within the roster's interval.
    std::this_thread::sleep_for(PlayerRoster::WRITE_INTERVAL + 500ms);
    MessageWrapper ask;
    ask.set_type(MessageWrapper::RANKING_REQUEST);
    on_b.send(ask);
    auto got = on_b.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::RANKING); });
    ASSERT_TRUE(got);
    const auto& ranking = got->back().ranking();
    ASSERT_EQ(ranking.top_size(), 3);
    EXPECT_EQ(ranking.top(0).name(), "erin");
    EXPECT_EQ(ranking.top(1).name(), "gus");
    EXPECT_EQ(ranking.top(2).name(), "finn");
    EXPECT_EQ(ranking.top(2).score(), -50);
    EXPECT_EQ(ranking.own_rank(), 2);
}

TEST(PlayersOnRedis, AReturningPlayerIsRestoredAfterTheServersRestart) {
    RedisProcess redis;
    ServerOptions options = test_options();
    options.world = redis.url("players");
    long long score = 0;
    {
        // Stopping writes what the roster holds.
        RunningServer a(options, 0.2);
        score = play_and_leave(a, "hana", token_of('h'), -40, 9);
        ASSERT_EQ(score, 1);
    }
    RunningServer restarted(options, 0.2);
    expect_returning(restarted, "hana", token_of('h'), score, -40, 9);
}

// One token plays on one server of the world at a time: a client joining
// on B takes over from the one on A, which is told and closed; players of
// other tokens on A play on.
TEST(PlayersOnRedis, TheNewerClientOnAnotherServerTakesOver) {
    RedisProcess redis;
    ServerOptions options = test_options();
    options.world = redis.url("players");
    RunningServer a(options, 0.2), b(options, 0.2);
    const Ground g = ground(a, 0, 0);
    ASSERT_GE(g.numbers.size(), 2u);

    TestPlayer older(a.port()), bystander(a.port());
    join_named(older, "twin", token_of('w'));
    join_named(bystander, "other", token_of('x'));
    older.send(open_at(g.numbers[0].first, g.numbers[0].second));
    ASSERT_TRUE(next_state(older));
    // The count reaches Redis within the roster's interval.
    std::this_thread::sleep_for(PlayerRoster::WRITE_INTERVAL + 500ms);

    TestPlayer newer(b.port());
    const auto state = join_named(newer, "twin", token_of('w'));
    EXPECT_TRUE(state.returning());
    EXPECT_EQ(state.score(), 1);
    auto told = older.receive_until([](const MessageWrapper& m) { return is(m, MessageWrapper::NEWS); }, 5000ms);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->back().news().kind(), News::TAKEN_OVER);
    EXPECT_TRUE(older.closed_by_server());

    newer.send(open_at(g.numbers[1].first, g.numbers[1].second));
    const auto after = next_state(newer);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->score(), 2);
    ASSERT_TRUE(bystander.fetch_chunk(0, 0)) << "a player of another token was closed";
}

// Redis buses that count the players online and hear claims within a
// fraction of a second.
std::unique_ptr<PlayerBus> quick_bus(boost::asio::io_service& io, const ServerOptions& options) {
    RedisPlayerBus::Timing timing;
    timing.keepalive = 200ms;
    timing.expiry = 1000ms;
    return std::make_unique<RedisPlayerBus>(io, redis_world_of(options), timing);
}

// Players online, as a player of the extension is told: those of every
// server of the world, plain or named; a server that stops leaves the
// count.
TEST(PlayersOnRedis, PlayersOnlineAreCountedOverEveryServer) {
    RedisProcess redis;
    ServerOptions options = test_options();
    options.world = redis.url("players");
    RunningServer a(options, 0.2, 0, nullptr, nullptr, quick_bus), b(options, 0.2, 0, nullptr, nullptr, quick_bus);
    TestPlayer plain1(a.port()), plain2(a.port()), named_on_a(a.port());
    plain1.join();
    plain2.join();
    join_named(named_on_a, "ada", token_of('a'));

    TestPlayer on_b(b.port());
    const auto first = join_named(on_b, "bea", token_of('b'));
    // Told when the count changes, at most every ONLINE_INTERVAL.
    const auto online_becomes = [&](int count) {
        return on_b
            .receive_until([count](const MessageWrapper& m) {
                return is(m, MessageWrapper::PLAYER_STATE) && m.playerstate().online() == count;
            },
                           PlayerRoster::ONLINE_INTERVAL + 3000ms)
            .has_value();
    };
    EXPECT_TRUE(first.online() == 4 || online_becomes(4)) << "three on A and bea on B";
    a.stop();
    EXPECT_TRUE(online_becomes(1)) << "A's players left with A";
}

}  // namespace
}  // namespace gk::server::test
