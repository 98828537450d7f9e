#include <gk/process/ChildProcess.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace gk::process {
namespace {

using namespace std::chrono_literals;

ChildProcess::Options shell(const std::string& script) {
    ChildProcess::Options options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

// True while a process with this id exists (a zombie counts: it is not
// reaped yet).
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How a child ended, as its owner reads it: an exit status as it is, a
// signal as 128 + its number (as a shell reports it).
TEST(ChildProcess, ReportsHowTheChildEnded) {
    struct Case {
        const char* script;
        int code;
        const char* how;
    };
    const Case cases[] = {
        {"exit 0", 0, "exit 0"},
        {"exit 3", 3, "exit 3"},
        {"kill -KILL $$", 128 + SIGKILL, "signal 9"},
        {"kill -TERM $$", 128 + SIGTERM, "signal 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ChildProcess child(shell(c.script));
        EXPECT_EQ(child.exit_code(), -1);
        EXPECT_EQ(child.how_it_ended(), "running");
        ASSERT_TRUE(child.wait(10s));
        EXPECT_EQ(child.pid(), -1);
        EXPECT_EQ(child.exit_code(), c.code);
        EXPECT_EQ(child.how_it_ended(), c.how);
        EXPECT_EQ(child.exited_cleanly(), c.code == 0);
    }
}

// Piped streams are read without waiting, apart or together; files are
// truncated or appended to; a name is looked up on PATH only when asked;
// the environment's changes reach the child over this process's own.
TEST(ChildProcess, PutsStreamsAndEnvironmentWhereAsked) {
    auto apart = shell("echo out; echo err >&2");
    apart.output = Stream::pipe();
    apart.errors = Stream::pipe();
    ChildProcess piped(apart);
    ASSERT_TRUE(piped.wait(10s));  // the pipes keep what was written
    EXPECT_EQ(piped.output(), "out\n");
    EXPECT_EQ(piped.errors(), "err\n");

    auto together = shell("echo out; echo err >&2");
    together.output = Stream::pipe();
    together.errors_to_output = true;
    ChildProcess joined(together);
    ASSERT_TRUE(joined.wait(10s));
    EXPECT_EQ(joined.output(), "out\nerr\n");
    EXPECT_EQ(joined.errors(), "");

    char dir_pattern[] = "/tmp/gk-child-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_pattern), nullptr);
    const std::string dir = dir_pattern, file = dir + "/out";
    for (int i = 0; i < 2; ++i) {
        auto to_file = shell("echo once");
        to_file.output = Stream::file(file);
        ChildProcess(to_file).wait(10s);
    }
    EXPECT_EQ(contents(file), "once\n");
    auto appended = shell("echo again");
    appended.output = Stream::appended_to(file);
    ChildProcess(appended).wait(10s);
    EXPECT_EQ(contents(file), "once\nagain\n");
    std::remove(file.c_str());
    ::rmdir(dir.c_str());

    ChildProcess::Options on_path;
    on_path.argv = {"sh", "-c", "echo \"$GK_CHILD_TEST $HOME\""};
    on_path.search_path = true;
    on_path.environment = {"GK_CHILD_TEST=set", "HOME=/elsewhere"};
    on_path.output = Stream::pipe();
    ChildProcess found(on_path);
    ASSERT_TRUE(found.wait(10s));
    EXPECT_EQ(found.output(), "set /elsewhere\n");

    // Without changes of its own, what `in_child` sets is what the program sees.
    auto set_in_child = shell("echo \"$GK_CHILD_TEST\"");
    set_in_child.output = Stream::pipe();
    set_in_child.in_child = [] { ::setenv("GK_CHILD_TEST", "from the child", 1); };
    ChildProcess told(set_in_child);
    ASSERT_TRUE(told.wait(10s));
    EXPECT_EQ(told.output(), "from the child\n");

    auto nowhere = shell("true");
    nowhere.output = Stream::file("/nonexistent/gk-child-test/out");
    EXPECT_THROW(ChildProcess{nowhere}, std::runtime_error);

    on_path.search_path = false;
    on_path.errors = Stream::pipe();
    ChildProcess not_found(on_path);
    ASSERT_TRUE(not_found.wait(10s));
    EXPECT_EQ(not_found.exit_code(), 127);
    EXPECT_EQ(not_found.errors().rfind("cannot run sh: ", 0), 0u) << not_found.errors();
}

// A child that does not end by itself: wait() gives up at its time-out,
// terminate() ends it with SIGTERM, or with SIGKILL when it ignores that
// (or is stopped); the destructor ends and reaps what still runs.
TEST(ChildProcess, EndsAndReapsWhatItStarted) {
    ChildProcess sleeper(shell("exec sleep 30"));
    EXPECT_FALSE(sleeper.wait(50ms));
    EXPECT_TRUE(sleeper.running());
    sleeper.terminate();
    EXPECT_FALSE(sleeper.running());
    EXPECT_EQ(sleeper.how_it_ended(), "signal 15");

    auto deaf_options = shell("trap '' TERM; echo ready; while :; do sleep 1; done");
    deaf_options.output = Stream::pipe();
    ChildProcess deaf(deaf_options);
    for (int i = 0; i < 500 && deaf.output().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(deaf.output(), "ready\n");  // the trap is set
    deaf.terminate(200ms);
    EXPECT_EQ(deaf.how_it_ended(), "signal 9");

    ChildProcess stopped(shell("exec sleep 30"));
    stopped.signal(SIGSTOP);
    stopped.terminate(5s);
    EXPECT_EQ(stopped.how_it_ended(), "signal 15") << "a stopped child is let go on to see SIGTERM";

    pid_t left = -1;
    {
        ChildProcess forgotten(shell("exec sleep 30"));
        left = forgotten.pid();
        ASSERT_GT(left, 0);
        EXPECT_TRUE(exists(left));
    }
    EXPECT_FALSE(exists(left)) << "the destructor reaps its child";
}

}  // namespace
}  // namespace gk::process
