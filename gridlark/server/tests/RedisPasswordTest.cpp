// gridlark-server on a Redis that asks for a password: where the password
// may come from, what a refusal says, that the password is never printed
// or logged, and a world played through a TLS tunnel (stunnel) to Redis.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gk/testing/ChildServer.h>
#include <gk/testing/RedisProcess.h>
#include <gk/testing/ServerTestSupport.h>
#include <gk/testing/Subprocess.h>

namespace gk::server::test {
namespace {

const std::string ADMIN_PASSWORD = "admin-Qm3-secret";
const std::string USER_PASSWORD = "gridlark-Wd8-secret";
const std::string WRONG_PASSWORD = "wrong-Hy5-secret";

bool flagged_at(const MessageWrapper& m, int lx, int ly) {
    return m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().x() == 0 && m.chunkbytes().y() == 0 &&
           m.chunkbytes().data()[16 * ly + lx] == 0x02;
}

// A player joins the server on `port`, flags a square and sees it flagged:
// the server reads and writes its world in Redis.
void play_a_flag(std::uint16_t port) {
    TestPlayer player(port);
    player.join();
    ASSERT_TRUE(player.fetch_chunk(0, 0));
    player.send(flag_at(6, 2));
    EXPECT_TRUE(player.receive_until([](const MessageWrapper& m) { return flagged_at(m, 6, 2); }, 5000ms))
        << "the flag did not come back";
}

class RedisPasswordProgram : public ::testing::Test {
protected:
    RedisProcess redis{{"--requirepass", ADMIN_PASSWORD}, RedisCredentials{"", ADMIN_PASSWORD}};
    std::string dir = redis.dir();

    void SetUp() override {
        // An ACL user that may do what a server does, and no administration.
        ASSERT_EQ(redis.command({"ACL", "SETUSER", "gridlark", "on", ">" + USER_PASSWORD, "~*", "&*", "+@all",
                                 "-@admin", "-@dangerous"})
                      .text,
                  "OK");
    }
    std::string file_holding(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
};

// Every source of the password, and every refusal; whatever happens,
// neither the output nor a log at trace holds a password.
TEST_F(RedisPasswordProgram, PasswordSourcesAndRefusals) {
    struct Case {
        const char* what;
        std::string user_info;  // of --world
        std::vector<std::string> more_args;
        std::string environment;  // GRIDLARK_REDIS_PASSWORD, when not empty
        std::string refusal;      // empty: the server serves
    };
    const std::string at = "Redis at 127.0.0.1:" + std::to_string(redis.port());
    const std::string good_file = file_holding("good", USER_PASSWORD + "\n");
    const std::string wrong_file = file_holding("wrong", WRONG_PASSWORD + "\r\n");
    const std::string two_lines = file_holding("two-lines", USER_PASSWORD + "\n" + USER_PASSWORD + "\n");
    const std::string empty_file = file_holding("empty", "\n");
    const Case cases[] = {
        {"requirepass in the address", ":" + ADMIN_PASSWORD, {}, "", ""},
        {"ACL user in the address", "gridlark:" + USER_PASSWORD, {}, "", ""},
        {"from a file", "gridlark", {"--redis-password-file", good_file}, "", ""},
        {"from the environment", "gridlark", {}, USER_PASSWORD, ""},
        {"requirepass from the environment", "", {}, ADMIN_PASSWORD, ""},
        {"the address before the environment", "gridlark:" + USER_PASSWORD, {}, WRONG_PASSWORD, ""},
        {"the file before the environment", "gridlark", {"--redis-password-file", good_file}, WRONG_PASSWORD, ""},
        {"wrong password", "gridlark:" + WRONG_PASSWORD, {}, "",
         at + " refused the password of user 'gridlark' (WRONGPASS"},
        {"wrong requirepass", ":" + WRONG_PASSWORD, {}, "", at + " refused the password (WRONGPASS"},
        {"wrong password in the file", "gridlark", {"--redis-password-file", wrong_file}, "",
         at + " refused the password of user 'gridlark'"},
        {"no password", "", {}, "", at + " wants a password: give it in the world address"},
        {"a user without a password", "gridlark", {}, "",
         "'" + redis.url("pw", "gridlark") + "' names the Redis user 'gridlark' but no password"},
        {"a missing file", "gridlark", {"--redis-password-file", dir + "/missing"}, "",
         "cannot read the Redis password from '" + dir + "/missing': No such file or directory"},
        {"an empty file", "gridlark", {"--redis-password-file", empty_file}, "",
         "the Redis password file '" + empty_file + "' is empty"},
        {"a file of two lines", "gridlark", {"--redis-password-file", two_lines}, "",
         "the Redis password file '" + two_lines + "' holds more than one line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh world: the flag of the case before is not undone.
        redis.command({"FLUSHALL"});
        const std::string log = dir + "/server.log";
        std::remove(log.c_str());
        std::vector<std::string> args{"--port", "0", "--log", log, "--log-level", "trace", "--world",
                                      redis.url("pw", c.user_info)};
        args.insert(args.end(), c.more_args.begin(), c.more_args.end());
        const std::string environment = c.environment;
        ChildServer server(args, [&environment] {
            if (environment.empty())
                ::unsetenv("GRIDLARK_REDIS_PASSWORD");
            else
                ::setenv("GRIDLARK_REDIS_PASSWORD", environment.c_str(), 1);
        });
        if (c.refusal.empty()) {
            const std::uint16_t port = server.port();
            play_a_flag(port);
            server.signal(SIGTERM);
            EXPECT_EQ(server.wait_exit(), 0) << server.errors();
        } else {
            EXPECT_EQ(server.wait_exit(), 1) << server.output();
            EXPECT_NE(server.errors().find("gridlark-server: " + c.refusal), std::string::npos) << server.errors();
        }
        const std::string everything = server.output() + server.errors() + read_text(log);
        for (const std::string& secret : {ADMIN_PASSWORD, USER_PASSWORD, WRONG_PASSWORD})
            EXPECT_EQ(everything.find(secret), std::string::npos) << "the password shows in:\n" << everything;
    }
}

// A mistake in the address is shown without its password.
TEST_F(RedisPasswordProgram, OptionMistakesHideThePassword) {
    ChildServer server({"--world", "redis://gridlark:" + USER_PASSWORD + "@127.0.0.1:0/w"});
    EXPECT_EQ(server.wait_exit(), 2);
    EXPECT_NE(server.errors().find("'redis://gridlark:***@127.0.0.1:0/w' is not a valid world address"),
              std::string::npos)
        << server.errors();
    EXPECT_EQ(server.errors().find(USER_PASSWORD), std::string::npos) << server.errors();
}

// Debian's hiredis speaks no TLS: a Redis across an untrusted network is
// reached through stunnel, a client on the game server's host and a server
// in front of Redis. Here both ends run on loopback with a certificate the
// test makes; the client end checks the server's certificate.
TEST_F(RedisPasswordProgram, PlaysThroughAnStunnelTunnel) {
    ASSERT_EQ(std::system("command -v stunnel4 >/dev/null && command -v openssl >/dev/null"), 0)
        << "stunnel4 and openssl are needed (scripts/setup.sh installs them)";
    const std::string cert = dir + "/redis-tls.pem", key = dir + "/redis-tls.key";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=redis.gridlark.test -addext subjectAltName=DNS:redis.gridlark.test -keyout '" +
                           key + "' -out '" + cert + "' >'" + dir + "/openssl.log' 2>&1")
                              .c_str()),
              0);
    const std::uint16_t tls_port = free_loopback_port();
    const std::uint16_t plain_port = free_loopback_port();
    const std::string server_conf = file_holding("stunnel-server.conf",
                                                 "foreground = yes\npid =\n[redis-tls]\naccept = 127.0.0.1:" +
                                                     std::to_string(tls_port) + "\nconnect = 127.0.0.1:" +
                                                     std::to_string(redis.port()) + "\ncert = " + cert +
                                                     "\nkey = " + key + "\n");
    const std::string client_conf = file_holding(
        "stunnel-client.conf", "foreground = yes\npid =\n[redis]\nclient = yes\naccept = 127.0.0.1:" +
                                   std::to_string(plain_port) + "\nconnect = 127.0.0.1:" + std::to_string(tls_port) +
                                   "\nverifyPeer = yes\nCAfile = " + cert + "\ncheckHost = redis.gridlark.test\n");
    const std::string server_log = dir + "/stunnel-server.log";
    process::ChildProcess tls_end(helper_program({"stunnel4", server_conf}, server_log));
    process::ChildProcess plain_end(helper_program({"stunnel4", client_conf}, dir + "/stunnel-client.log"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(accepts_on(tls_port) && accepts_on(plain_port)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(accepts_on(tls_port) && accepts_on(plain_port)) << read_text(server_log);

    // Plain Redis commands sent straight to the TLS end get no answer.
    const RedisEndpoint straight{"127.0.0.1", tls_port, "tls end", RedisCredentials{"", ADMIN_PASSWORD}};
    EXPECT_THROW(RedisSyncConnection(straight, 2000ms), StoreError);

    const std::string world = "redis://gridlark@127.0.0.1:" + std::to_string(plain_port) + "/tunnelled";
    ChildServer server({"--port", "0", "--world", world, "--redis-password-file",
                        file_holding("password", USER_PASSWORD + "\n")});
    play_a_flag(server.port());
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.errors();
    EXPECT_EQ(redis.command({"EXISTS", "tunnelled:settings"}).integer, 1) << "the world is not in Redis";
    EXPECT_NE(read_text(server_log).find("Service [redis-tls] accepted connection"), std::string::npos)
        << read_text(server_log);
}

}  // namespace
}  // namespace gk::server::test
