// A Redis that asks for a password: every connection of a world and of the
// player bus logs in, again after every reconnect; a refusal is named at
// open and logged while running, never with the password.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include <gk/redis_world/RedisConnection.h>
#include <gk/redis_world/RedisPlayerBus.h>
#include <gk/redis_world/RedisWorld.h>
#include <gk/errors/Error.h>
#include <gk/world/WorldUrl.h>

#include <gk/testing/LogCapture.h>
#include <gk/testing/RedisProcess.h>
#include <gk/testing/RunLoop.h>

namespace gk::server::test {
namespace {

using namespace std::chrono_literals;

const WorldSettings SETTINGS{20261218, 0.2, 0.05};
const std::string ADMIN_PASSWORD = "admin-Xq7-secret";
const std::string USER_PASSWORD = "gridlark-Zr4-secret";
constexpr unsigned char FLAGGED = 0x02;

class RedisAuthTest : public ::testing::Test {
protected:
    RedisProcess redis{{"--requirepass", ADMIN_PASSWORD}, RedisCredentials{"", ADMIN_PASSWORD}};
    boost::asio::io_service io;

    void SetUp() override { make_user(); }
    // An ACL user that may do what a server does, and no administration.
    void make_user() {
        ASSERT_EQ(redis.command({"ACL", "SETUSER", "gridlark", "on", ">" + USER_PASSWORD, "~*", "&*", "+@all",
                                 "-@admin", "-@dangerous"})
                      .text,
                  "OK");
    }
    std::unique_ptr<RedisWorld> open(const std::string& user_info) {
        return RedisWorld::open(io, parse_redis_world(redis.url("world", user_info)), SETTINGS, {});
    }
    bool settle(const std::function<bool()>& fn, std::chrono::milliseconds patience = 10s) {
        return gk::test::run_until(io, fn, patience);
    }
    // The message of the StoreError that `run` throws; empty when none.
    static std::string refusal(const std::function<void()>& run) {
        try {
            run();
        } catch (const StoreError& e) {
            return e.what();
        }
        return "";
    }
    // One world flags a square and another hears of it: both worlds' action
    // and channel connections work.
    void flag_is_heard(RedisWorld& acting, RedisWorld& hearing, int x) {
        bool heard = false;
        hearing.set_change_listener([&](const Coordinates& c, const std::string& visible) {
            if (c.x() == 0 && c.y() == 0 && static_cast<unsigned char>(visible[x]) == FLAGGED) heard = true;
        });
        // The listener refers to this frame: no later change may reach it.
        struct Unlisten {
            RedisWorld& world;
            ~Unlisten() { world.set_change_listener(nullptr); }
        } unlisten{hearing};
        hearing.watch({0, 0});
        ASSERT_TRUE(settle([&] { return acting.ready() && hearing.ready(); }));
        acting.apply({Action::Kind::flag, x, 0});
        EXPECT_TRUE(settle([&] { return heard; })) << "the flag at " << x << " was not heard";
    }
};

TEST_F(RedisAuthTest, PasswordAloneAndAclUserPlay) {
    auto with_password = open(":" + ADMIN_PASSWORD);
    auto as_user = open("gridlark:" + USER_PASSWORD);
    flag_is_heard(*with_password, *as_user, 1);
    flag_is_heard(*as_user, *with_password, 2);

    RedisPlayerBus bus(io, parse_redis_world(redis.url("world", "gridlark:" + USER_PASSWORD)));
    EXPECT_TRUE(settle([&] { return bus.ready(); }));
    EXPECT_GT(bus.next_player_id(), 0);
}

// Every connection logs in again once Redis is back: the world plays and
// hears, and the bus is ready.
TEST_F(RedisAuthTest, ConnectionsLogInAgainAfterRedisRestarts) {
    auto a = open("gridlark:" + USER_PASSWORD);
    auto b = open(":" + ADMIN_PASSWORD);
    RedisPlayerBus bus(io, parse_redis_world(redis.url("world", "gridlark:" + USER_PASSWORD)));
    flag_is_heard(*a, *b, 1);
    ASSERT_TRUE(settle([&] { return bus.ready(); }));

    redis.stop(/*save=*/true);
    ASSERT_TRUE(settle([&] { return !a->ready() && !b->ready() && !bus.ready(); }));
    redis.start();
    // ACL users belong to the configuration, not to the data: made again.
    make_user();
    flag_is_heard(*a, *b, 3);
    EXPECT_TRUE(settle([&] { return bus.ready(); }));
}

TEST_F(RedisAuthTest, RefusalsAreNamedAtOpenWithoutThePassword) {
    struct Case {
        std::string user_info;
        std::string message;
    };
    const std::string at = "Redis at 127.0.0.1:" + std::to_string(redis.port());
    const Case cases[] = {
        {":wrong-Jk2-secret", at + " refused the password ("},
        {"gridlark:wrong-Jk2-secret", at + " refused the password of user 'gridlark' ("},
        {"nobody:" + USER_PASSWORD, at + " refused the password of user 'nobody' ("},
        {"", at + " wants a password: give it in the world address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_info);
        const std::string world = refusal([&] { open(c.user_info); });
        EXPECT_NE(world.find(c.message), std::string::npos) << world;
        const std::string bus = refusal([&] { RedisPlayerBus(io, parse_redis_world(redis.url("w", c.user_info))); });
        EXPECT_NE(bus.find(c.message), std::string::npos) << bus;
        for (const std::string& text : {world, bus}) {
            EXPECT_EQ(text.find("Jk2"), std::string::npos) << text;
            EXPECT_EQ(text.find(USER_PASSWORD), std::string::npos) << text;
        }
    }
}

// A password changed under a running world: its connections, dropped,
// are refused (logged, without the password) until it is right again.
TEST_F(RedisAuthTest, ARefusalWhileRunningIsLoggedAndOvercome) {
    gk::test::LogCapture log;
    auto world = open("gridlark:" + USER_PASSWORD);
    ASSERT_TRUE(settle([&] { return world->ready(); }));

    ASSERT_EQ(redis.command({"ACL", "SETUSER", "gridlark", "resetpass", ">changed-Vb9"}).text, "OK");
    redis.command({"CLIENT", "KILL", "USER", "gridlark"});
    ASSERT_TRUE(settle([&] { return !world->ready(); }));
    ASSERT_TRUE(settle([&] { return log.text().find("refused the password of user 'gridlark'") != std::string::npos; }))
        << log.text();

    ASSERT_EQ(redis.command({"ACL", "SETUSER", "gridlark", "resetpass", ">" + USER_PASSWORD}).text, "OK");
    EXPECT_TRUE(settle([&] { return world->ready(); }));
    EXPECT_EQ(log.text().find(USER_PASSWORD), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("changed-Vb9"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace gk::server::test
