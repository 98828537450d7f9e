#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include <gk/Utils.h>
#include <gk/local_world/LocalWorld.h>
#include <gk/world/Visibility.h>

#include <gk/testing/ServerTestSupport.h>

namespace gk::server::test {
namespace {

bool is_type(const MessageWrapper& m, MessageWrapper::Type t) { return m.type() == t; }

std::function<bool(const MessageWrapper&)> of_type(MessageWrapper::Type t) {
    return [t](const MessageWrapper& m) { return m.type() == t; };
}

// Chunk coordinates of every CHUNK_BYTES in `messages`.
std::set<std::pair<int, int>> chunks_in(const std::vector<MessageWrapper>& messages) {
    std::set<std::pair<int, int>> result;
    for (const auto& m : messages)
        if (is_type(m, MessageWrapper::CHUNK_BYTES)) result.insert({m.chunkbytes().x(), m.chunkbytes().y()});
    return result;
}

// Everything `player` is sent because of what it and others did so far,
// including what waits for the server's tick: a fence request answered
// after those were handled, the tick, and a second fence. The fences'
// answers (chunk (0, fence)) are left out.
std::vector<MessageWrapper> settled(TestPlayer& player, RunningServer& server, int& fence) {
    std::vector<MessageWrapper> got;
    for (int round = 0; round < 2; ++round) {
        ++fence;
        auto part = player.fetch_chunk(0, fence);
        if (!part) throw std::runtime_error("no answer to a fence");
        part->pop_back();
        got.insert(got.end(), part->begin(), part->end());
        if (round == 0) server.tick();
    }
    return got;
}

// A global square of chunk (0, 0) that is closed and holds no mine, as the
// server's board has it now.
std::pair<int, int> closed_safe_square(RunningServer& server, int cx, int cy) {
    const std::string raw = server.raw_chunk(cx, cy);
    for (int i = 0; i < 256; ++i) {
        const auto b = static_cast<unsigned char>(raw[static_cast<std::size_t>(i)]);
        if ((b & 0x07) == 0 && (b & 0x08) == 0) return {cx * 16 + i % 16, cy * 16 + i / 16};
    }
    throw std::runtime_error("no closed safe square");
}

TEST(GameServer, WelcomeListsExactlyThePlayersPresentAndIdsAreUnique) {
    RunningServer server;
    TestPlayer a(server.port());
    const MessageWrapper welcome_a = a.join();
    EXPECT_EQ(welcome_a.welcome().nplayers(), 0);
    EXPECT_EQ(welcome_a.welcome().players_size(), 0);
    a.send(move_to(3, -4));
    // Answered after the move: b joins after it, whatever thread reads a.
    ASSERT_TRUE(a.fetch_chunk(0, 0));

    TestPlayer lurker(server.port());  // connects but never joins
    TestPlayer b(server.port());
    const MessageWrapper welcome_b = b.join(0, 0);
    ASSERT_EQ(welcome_b.welcome().nplayers(), 1);
    ASSERT_EQ(welcome_b.welcome().players_size(), 1);
    EXPECT_EQ(welcome_b.welcome().players(0).id(), a.id());
    EXPECT_EQ(welcome_b.welcome().players(0).x(), 3);
    EXPECT_EQ(welcome_b.welcome().players(0).y(), -4);

    auto a_sees = a.receive_until(of_type(MessageWrapper::PLAYER_JOIN));
    ASSERT_TRUE(a_sees);
    EXPECT_EQ(a_sees->back().playerjoin().id(), b.id());
    EXPECT_EQ(a_sees->size(), 1u);

    TestPlayer c(server.port());
    const MessageWrapper welcome_c = c.join();
    std::set<int> listed;
    for (const auto& p : welcome_c.welcome().players()) listed.insert(p.id());
    EXPECT_EQ(welcome_c.welcome().nplayers(), 2);
    EXPECT_EQ(listed, (std::set<int>{a.id(), b.id()}));

    const std::set<int> ids{a.id(), b.id(), c.id()};
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_GE(*ids.begin(), 1);
    // The lurker took an id too, between a and b, and is never listed.
    EXPECT_LT(a.id(), b.id());
    EXPECT_LT(b.id(), c.id());

    // A leaving player is announced with its id; a connection that never
    // joined leaves silently.
    a.disconnect();
    auto b_sees = b.receive_until(of_type(MessageWrapper::PLAYER_QUIT));
    ASSERT_TRUE(b_sees);
    EXPECT_EQ(b_sees->back().playerquit().id(), a.id());
    lurker.disconnect();
    TestPlayer d(server.port());
    const MessageWrapper welcome_d = d.join();
    EXPECT_EQ(welcome_d.welcome().nplayers(), 2);
    auto next = b.receive();
    ASSERT_TRUE(next);
    EXPECT_TRUE(is_type(*next, MessageWrapper::PLAYER_JOIN)) << next->DebugString();
    EXPECT_EQ(next->playerjoin().id(), d.id());
}

TEST(GameServer, CursorMovesGoToTheOthersWithTheMoversId) {
    RunningServer server;
    TestPlayer a(server.port()), b(server.port()), c(server.port());
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(a.receive_until(of_type(MessageWrapper::PLAYER_JOIN)));  // b
    ASSERT_TRUE(a.receive_until(of_type(MessageWrapper::PLAYER_JOIN)));  // c
    ASSERT_TRUE(b.receive_until(of_type(MessageWrapper::PLAYER_JOIN)));  // c

    a.send(move_to(7, -3));
    for (TestPlayer* other : {&b, &c}) {
        auto got = other->receive_until(of_type(MessageWrapper::CURSOR_MOVE));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->back().cursormove().id(), a.id());
        EXPECT_EQ(got->back().cursormove().x(), 7);
        EXPECT_EQ(got->back().cursormove().y(), -3);
    }
    // The mover gets no echo: its next message is b's move.
    b.send(move_to(1, 2));
    auto next = a.receive();
    ASSERT_TRUE(next);
    EXPECT_TRUE(is_type(*next, MessageWrapper::CURSOR_MOVE));
    EXPECT_EQ(next->cursormove().id(), b.id());
    // A newcomer's welcome carries the last positions.
    TestPlayer d(server.port());
    const MessageWrapper welcome = d.join();
    for (const auto& p : welcome.welcome().players()) {
        if (p.id() == a.id()) {
            EXPECT_EQ(std::make_pair(p.x(), p.y()), std::make_pair(7, -3));
        }
        if (p.id() == b.id()) {
            EXPECT_EQ(std::make_pair(p.x(), p.y()), std::make_pair(1, 2));
        }
    }
}

TEST(GameServer, ChunkRequestIsAnsweredWithTheVisibleChunk) {
    RunningServer server(test_options(), 0.5);
    TestPlayer a(server.port());
    a.join();
    for (const auto& [cx, cy] : std::vector<std::pair<int, int>>{{0, 0}, {-1, 0}, {2, -3}}) {
        auto got = a.fetch_chunk(cx, cy);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), 1u);
        const std::string& data = got->back().chunkbytes().data();
        ASSERT_EQ(data.size(), 256u);
        const std::string raw = server.raw_chunk(cx, cy);
        ASSERT_EQ(raw.size(), 256u);
        Chunk held;
        held.deserialize(raw.data());
        EXPECT_EQ(data, visible_chunk_bytes(held));
        // At this density the server's copy has mines to hide.
        EXPECT_TRUE(std::any_of(raw.begin(), raw.end(), [](char b) { return (b & 0x08) != 0; }));
    }
    EXPECT_EQ(a.hidden_leaks, 0);
}

TEST(GameServer, NoChunkBytesEverCarriesHiddenInformation) {
    RunningServer server(test_options(), 0.3);
    TestPlayer a(server.port()), b(server.port());
    a.join();
    b.join();
    for (int cy = -1; cy <= 1; ++cy)
        for (int cx = -1; cx <= 1; ++cx) {
            ASSERT_TRUE(a.fetch_chunk(cx, cy));
            ASSERT_TRUE(b.fetch_chunk(cx, cy));
        }
    // First open with clearing, then opens and flags all around.
    a.send(clear_at(5, 5));
    a.send(open_at(5, 5));
    for (int i = 0; i < 20; ++i) {
        const int x = (i * 7) % 40 - 20, y = (i * 11) % 40 - 20;
        a.send(i % 3 == 0 ? flag_at(x, y) : open_at(x, y));
    }
    int fence_a = 10, fence_b = 10;
    settled(a, server, fence_a);
    settled(b, server, fence_b);
    EXPECT_GT(a.chunk_messages, 9);
    EXPECT_EQ(a.hidden_leaks, 0);
    EXPECT_EQ(b.hidden_leaks, 0);

    // The players saw opened numbers (so there was something to show) and
    // their copies match the server's, masked.
    bool saw_number = false;
    for (const auto& [key, data] : a.chunks) {
        for (char c : data) saw_number |= ((c & 0x07) == 1 && (static_cast<unsigned char>(c) >> 4) > 0);
        Chunk held;
        held.deserialize(server.raw_chunk(key.first, key.second).data());
        EXPECT_EQ(data, visible_chunk_bytes(held)) << key.first << "," << key.second;
        EXPECT_EQ(b.chunks.at(key), data);
    }
    EXPECT_TRUE(saw_number);
}

TEST(GameServer, FlagUpdatesGoToExactlyThePlayersHoldingTheChunk) {
    RunningServer server;
    TestPlayer a(server.port()), b(server.port()), c(server.port());
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(a.fetch_chunk(0, 0));
    ASSERT_TRUE(a.fetch_chunk(1, 0));
    ASSERT_TRUE(b.fetch_chunk(0, 0));  // also takes the join notices

    struct Case {
        int x, y;
        std::pair<int, int> chunk;
        bool to_b;
    };
    const Case cases[] = {{3, 3, {0, 0}, true}, {20, 3, {1, 0}, false}, {3, 3, {0, 0}, true}};
    int fence = 0;
    for (const auto& k : cases) {
        a.send(flag_at(k.x, k.y));
        // a holds both chunks: exactly the changed one comes.
        const auto a_got = settled(a, server, fence);
        EXPECT_EQ(chunks_in(a_got), (std::set<std::pair<int, int>>{k.chunk})) << k.x;
        EXPECT_EQ(std::count_if(a_got.begin(), a_got.end(), of_type(MessageWrapper::CHUNK_BYTES)), 1);
        const auto flagged = static_cast<unsigned char>(
            a.chunks.at(k.chunk)[static_cast<std::size_t>(16 * (k.y & 15) + (k.x & 15))]);
        EXPECT_EQ(flagged, (&k == &cases[1] || &k == &cases[0]) ? 0x02 : 0x00);

        EXPECT_EQ(chunks_in(settled(b, server, fence)).size(), k.to_b ? 1u : 0u) << k.x;
        EXPECT_EQ(chunks_in(settled(c, server, fence)).size(), 0u) << "a player holding neither chunk gets nothing";
    }
}

TEST(GameServer, OpenSendsEveryChangedHeldChunkAndNoUnchangedOne) {
    RunningServer server(test_options(), 0.2);
    TestPlayer a(server.port());
    a.join();
    for (int cy = -1; cy <= 1; ++cy)
        for (int cx = -1; cx <= 1; ++cx) ASSERT_TRUE(a.fetch_chunk(cx, cy));
    a.send(clear_at(8, 8));
    a.send(open_at(8, 8));
    ASSERT_TRUE(a.fetch_chunk(2, 2));

    for (int round = 0; round < 3; ++round) {
        const auto before = a.chunks;
        const auto [x, y] = closed_safe_square(server, 0, 0);
        a.send(open_at(x, y));
        int fence = 10 * round + 10;
        const auto got = settled(a, server, fence);
        const auto sent = chunks_in(got);
        EXPECT_EQ(sent.size(), got.size()) << "no chunk twice for one open";
        EXPECT_TRUE(sent.count({0, 0})) << "the opened square's chunk";
        for (const auto& [key, data] : before) {
            Chunk held;
            held.deserialize(server.raw_chunk(key.first, key.second).data());
            const bool changed = visible_chunk_bytes(held) != data;
            EXPECT_EQ(sent.count(key) == 1, changed) << key.first << "," << key.second;
        }
    }
}

// A chunk changed a second time within a tick goes to its holders at the
// tick's end, as one; but the player whose own action changed it is
// answered at once. The tick here is long, so waiting for it would show.
TEST(GameServer, AnActionIsAnsweredAtOnceEvenWhenItsChunkWaitsForTheTick) {
    ServerOptions options = test_options();
    options.limits.relay_tick_ms = 4000;
    RunningServer server(options, 0.0);
    TestPlayer a(server.port()), b(server.port());
    a.join();
    b.join();
    ASSERT_TRUE(a.fetch_chunk(0, 0));
    ASSERT_TRUE(b.fetch_chunk(0, 0));
    const auto flagged_at = [](const TestPlayer& p, int x) {
        return static_cast<unsigned char>(p.chunks.at({0, 0})[static_cast<std::size_t>(x)]) == 0x02;
    };
    const auto shows = [](int x) {
        return [x](const MessageWrapper& m) {
            return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().x() == 0 && m.chunkbytes().y() == 0 &&
                   static_cast<unsigned char>(m.chunkbytes().data()[static_cast<std::size_t>(x)]) == 0x02;
        };
    };
    // The tick's first change of the chunk goes out at once, to both.
    b.send(flag_at(1, 0));
    ASSERT_TRUE(b.receive_until(shows(1), std::chrono::milliseconds(2000)));
    ASSERT_TRUE(a.receive_until(shows(1), std::chrono::milliseconds(2000)));
    // The second, a's own, waits for the tick's end for b only.
    const auto sent = std::chrono::steady_clock::now();
    a.send(flag_at(2, 0));
    ASSERT_TRUE(a.receive_until(shows(2), std::chrono::milliseconds(2000))) << "a's flag was not answered before the tick";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2000));
    EXPECT_TRUE(flagged_at(a, 1) && flagged_at(a, 2));
    // b is told at the tick's end, once.
    ASSERT_TRUE(b.receive_until(shows(2), std::chrono::milliseconds(8000)));
    while (auto m = a.receive(std::chrono::milliseconds(300)))
        EXPECT_NE(m->type(), MessageWrapper::CHUNK_BYTES) << "a was sent its answer twice";
}

// A world in memory in which actions on one square wait until the test lets
// them go, as actions wait their turn in a world shared with other servers:
// others' changes of the chunk come first.
class HoldingWorld : public World {
public:
    HoldingWorld(boost::asio::io_service& io, const WorldSettings& settings, Coordinates held_square)
        : io_(io), inner_(io, settings, LocalWorld::Limits{}), held_square_(held_square) {
        inner_.set_change_listener([this](const Coordinates& c, const std::string& visible) {
            if (caught_) caught_->emplace_back(c, visible);
            else changed(c, visible);
        });
    }
    const WorldSettings& settings() const override { return inner_.settings(); }
    void read_visible(const Coordinates& c, VisibleCallback done) override { inner_.read_visible(c, std::move(done)); }
    void apply(const Action& action) override {
        if (Coordinates(action.x, action.y) == held_square_) held_.push_back(action);
        else inner_.apply(action);
    }
    void close() override { inner_.close(); }
    Chunk inspect(const Coordinates& c) override { return inner_.inspect(c); }
    std::uint64_t stored_chunks() const override { return inner_.stored_chunks(); }
    std::size_t cached_chunks() const override { return inner_.cached_chunks(); }

    // From any thread: the held actions are applied on the server's loop.
    // With `result_first`, each one's result is told before its changes, as
    // a world hears of another server's transaction: its result and its
    // changes come by different ways, in either order.
    void release(bool result_first = false) {
        boost::asio::post(io_, [this, result_first] {
            for (Action action : held_) {
                if (!result_first) {
                    inner_.apply(action);
                    continue;
                }
                std::vector<std::pair<Coordinates, std::string>> changes;
                std::optional<ActionResult> result;
                const auto done = std::move(action.done);
                action.done = [&result](const ActionResult& r) { result = r; };
                caught_ = &changes;
                inner_.apply(action);
                caught_ = nullptr;
                if (result && done) done(*result);
                for (const auto& [c, visible] : changes) changed(c, visible);
            }
            held_.clear();
        });
    }

private:
    boost::asio::io_service& io_;
    LocalWorld inner_;
    Coordinates held_square_;
    std::vector<Action> held_;
    std::vector<std::pair<Coordinates, std::string>>* caught_ = nullptr;
};

// A game whose world holds back the actions on square (2, 0) until
// released, with a tick long enough that waiting for it would show, and two
// players joined.
struct HeldSquareGame {
    static ServerOptions options() {
        ServerOptions o = test_options();
        o.limits.relay_tick_ms = 4000;
        return o;
    }
    HoldingWorld* world = nullptr;
    RunningServer server{options(), 0.0, default_connection_threads(),
                         [this](boost::asio::io_service& io, const ServerOptions&) {
                             auto made = std::make_unique<HoldingWorld>(io, WorldSettings{77, 0.0, 0.0},
                                                                        Coordinates(2, 0));
                             world = made.get();
                             return made;
                         }};
    TestPlayer a{server.port()}, b{server.port()};
    HeldSquareGame() {
        a.join();
        b.join();
    }
};

// A player's action is answered when the world has done it, not by the
// chunk's next change: another player's change made while the action
// waited in the world is not its answer, and the answer (the second change
// of the chunk in the tick) comes at once all the same. The tick here is
// long, so waiting for it would show.
TEST(GameServer, AnActionThatWaitsInTheWorldIsAnsweredWhenDone) {
    HeldSquareGame game;
    TestPlayer &a = game.a, &b = game.b;
    ASSERT_TRUE(a.fetch_chunk(0, 0));
    ASSERT_TRUE(b.fetch_chunk(0, 0));
    const auto shows = [](std::initializer_list<int> flagged, std::initializer_list<int> closed) {
        return [flagged, closed](const MessageWrapper& m) {
            if (m.type() != MessageWrapper::CHUNK_BYTES || m.chunkbytes().x() != 0 || m.chunkbytes().y() != 0)
                return false;
            const auto at = [&m](int x) { return static_cast<unsigned char>(m.chunkbytes().data()[std::size_t(x)]); };
            return std::all_of(flagged.begin(), flagged.end(), [&](int x) { return at(x) == 0x02; }) &&
                   std::none_of(closed.begin(), closed.end(), [&](int x) { return at(x) == 0x02; });
        };
    };
    // a's flag waits in the world; b's goes through, the tick's first change.
    a.send(flag_at(2, 0));
    ASSERT_TRUE(a.fetch_chunk(0, 5));  // a's flag has reached the world
    b.send(flag_at(1, 0));
    ASSERT_TRUE(b.receive_until(shows({1}, {2}), std::chrono::milliseconds(2000)));
    const auto sent = std::chrono::steady_clock::now();
    game.world->release();
    ASSERT_TRUE(a.receive_until(shows({1, 2}, {}), std::chrono::milliseconds(2000)))
        << "a's flag was not answered before the tick";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2000));
    // b is told of a's flag at the tick's end, once; a has its answer.
    ASSERT_TRUE(b.receive_until(shows({1, 2}, {}), std::chrono::milliseconds(8000)));
    while (auto m = a.receive(std::chrono::milliseconds(300)))
        EXPECT_FALSE(shows({1, 2}, {})(*m)) << "a was sent its answer twice";
}

// A player answered within a tick with a form the chunk then leaves again
// (its own next action undoes its first, the result told before the
// change) is brought back to the chunk as it is, though the tick's end
// finds the chunk as it began.
TEST(GameServer, AnAnswerTheTickTakesBackIsPutRight) {
    HeldSquareGame game;
    TestPlayer &a = game.a, &b = game.b;
    ASSERT_TRUE(a.fetch_chunk(0, 0));
    ASSERT_TRUE(b.fetch_chunk(0, 0));
    const auto flagged = [](int square, bool is) {
        return [square, is](const MessageWrapper& m) {
            return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().x() == 0 && m.chunkbytes().y() == 0 &&
                   (static_cast<unsigned char>(m.chunkbytes().data()[std::size_t(square)]) == 0x02) == is;
        };
    };
    // b's flag is the tick's first change: the chunk's later changes in
    // the tick wait for its end, but for the answers.
    b.send(flag_at(1, 0));
    ASSERT_TRUE(a.receive_until(flagged(1, true), std::chrono::milliseconds(2000)));
    a.send(flag_at(2, 0));
    ASSERT_TRUE(a.fetch_chunk(0, 5));  // the flag has reached the world
    game.world->release();
    ASSERT_TRUE(a.receive_until(flagged(2, true), std::chrono::milliseconds(2000)));
    // The flag taken off again: the result comes first, then the change.
    a.send(flag_at(2, 0));
    ASSERT_TRUE(a.fetch_chunk(0, 6));
    game.world->release(true);
    ASSERT_TRUE(a.receive_until(flagged(2, false), std::chrono::milliseconds(8000)))
        << "a still sees the flag it took off";
    EXPECT_EQ(game.server.raw_chunk(0, 0)[2] & 0x07, 0) << "the square is closed in the world";
}

// A player holds the chunks it was sent last, up to its bound: a change of
// one it let go is not sent to it, one it holds is. Enough chunks go by to
// let go of many, and the player leaves holding some.
TEST(GameServer, APlayerIsToldOnlyOfTheChunksItHoldsStill) {
    ServerOptions options = test_options();
    options.limits.max_held_chunks = 4;
    RunningServer server(options, 0.0);
    TestPlayer a(server.port()), b(server.port());
    a.join();
    b.join();
    ASSERT_TRUE(a.fetch_chunk(0, 0));
    for (int cy = -4; cy <= 4; ++cy)
        for (int cx = -4; cx <= 4; ++cx) {
            if ((cx == 0 && cy == 0) || (cx == 1 && cy == 0)) continue;
            ASSERT_TRUE(a.fetch_chunk(cx, cy));
        }
    ASSERT_TRUE(a.fetch_chunk(1, 0));
    b.send(flag_at(1, 1));   // chunk (0, 0), let go of long ago
    b.send(flag_at(17, 1));  // chunk (1, 0), the last one a was sent
    const auto in_chunk = [](int cx, int cy) {
        return [cx, cy](const MessageWrapper& m) {
            return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().x() == cx && m.chunkbytes().y() == cy;
        };
    };
    auto heard = a.receive_until(in_chunk(1, 0), std::chrono::milliseconds(3000));
    ASSERT_TRUE(heard) << "a was not told of a chunk it holds";
    while (auto m = a.receive(std::chrono::milliseconds(300))) heard->push_back(*m);
    EXPECT_TRUE(std::none_of(heard->begin(), heard->end(), in_chunk(0, 0))) << "a was told of a chunk it let go";
}

TEST(GameServer, ClearingMinesUnderClosedSquaresSendsNothing) {
    // Every square a mine: clearing around (15, 5) removes mines in chunks
    // (0, 0) and (1, 0), which changes no square a player can see.
    RunningServer server(test_options(), 1.0);
    TestPlayer a(server.port()), b(server.port());
    a.join();
    b.join();
    ASSERT_TRUE(b.fetch_chunk(1, 0));
    a.send(clear_at(15, 5));
    ASSERT_TRUE(a.fetch_chunk(0, 3));  // the clearing is done
    const std::string raw = server.raw_chunk(1, 0);
    ASSERT_EQ(raw.size(), 256u);
    for (int y = 4; y <= 6; ++y) EXPECT_EQ(raw[static_cast<std::size_t>(16 * y)] & 0x08, 0) << "mine cleared";
    auto got = b.fetch_chunk(0, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 1u) << "an update would tell where mines were";
    // Opening there is visible, and arrives.
    a.send(open_at(15, 5));
    ASSERT_TRUE(a.fetch_chunk(0, 2));
    got = b.fetch_chunk(-1, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(chunks_in(*got), (std::set<std::pair<int, int>>{{1, 0}, {-1, 0}}));
}

TEST(GameServer, RestartFromTheWorldStoreShowsTheSameOpenedSquares) {
    const std::string world = ::testing::TempDir() + std::to_string(::getpid()) + "_gridlark_server_restart.db";
    std::remove(world.c_str());
    ServerOptions options = test_options();
    options.world = world;
    std::map<std::pair<int, int>, std::string> seen;
    {
        RunningServer first(options, 0.2);
        TestPlayer a(first.port());
        a.join();
        ASSERT_TRUE(a.fetch_chunk(0, 0));
        ASSERT_TRUE(a.fetch_chunk(1, 0));
        a.send(clear_at(4, 4));
        a.send(open_at(4, 4));
        a.send(flag_at(20, 2));
        ASSERT_TRUE(a.fetch_chunk(0, 1));
        seen = a.chunks;
        first.stop();
    }
    RunningServer second(options, 0.2);
    TestPlayer b(second.port());
    b.join();
    for (const auto& [key, data] : seen) {
        ASSERT_TRUE(b.fetch_chunk(key.first, key.second));
        EXPECT_EQ(b.chunks.at(key), data) << key.first << "," << key.second;
    }
    EXPECT_EQ(static_cast<unsigned char>(seen.at({0, 0})[16 * 4 + 4]) & 0x07, 1) << "opened before the restart";
    EXPECT_EQ(static_cast<unsigned char>(seen.at({1, 0})[16 * 2 + 4]), 0x02) << "flagged before the restart";
    second.stop();
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) std::remove((world + suffix).c_str());
}

}  // namespace
}  // namespace gk::server::test
