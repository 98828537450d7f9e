// The Gui's wait on standard input, in process: curses writes to /dev/null
// and a pipe stands in for standard input while the Gui is built.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <boost/asio/io_service.hpp>

#include <gk/Gui.h>

#include "Pattern.h"

namespace {

class PatternBoard : public gk::SquareSource {
public:
    gk::Square& get(const gk::Coordinates& c) override { return get(c.x(), c.y()); }
    gk::Square& get(int x, int y) override {
        square = gk::uitest::square_of(gk::uitest::kind_at(x, y));
        return square;
    }

private:
    gk::Square square{};
};

class GuiLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = std::fopen("/dev/null", "w");
        in = std::fopen("/dev/null", "r");
        ASSERT_NE(out, nullptr);
        ASSERT_NE(in, nullptr);
        screen = newterm(const_cast<char*>("xterm-256color"), out, in);
        ASSERT_NE(screen, nullptr);
        ASSERT_EQ(::pipe(keys), 0);
    }

    void TearDown() override {
        if (screen != nullptr) {
            endwin();
            delscreen(screen);
        }
        std::fclose(out);
        std::fclose(in);
        close_fd(keys[0]);
        close_fd(keys[1]);
    }

    static void close_fd(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Builds a Gui whose standard input is the read end of `keys`.
    std::unique_ptr<gk::Gui> make_gui() {
        const int saved = ::dup(0);
        ::dup2(keys[0], 0);
        auto gui = std::make_unique<gk::Gui>(io, board);
        if (saved >= 0) {
            ::dup2(saved, 0);
            ::close(saved);
        } else {
            ::close(0);
        }
        return gui;
    }

    std::FILE* out = nullptr;
    std::FILE* in = nullptr;
    SCREEN* screen = nullptr;
    int keys[2] = {-1, -1};
    boost::asio::io_service io;
    PatternBoard board;
};

TEST_F(GuiLifetimeTest, AWaitPendingWhenTheGuiIsDestroyedTouchesNothing) {
    int exits = 0;
    {
        auto gui = make_gui();
        gui->ev_exit.connect([&] { ++exits; });
    }
    // Input arrives and the pipe ends after the Gui is gone: the cancelled
    // wait completes, and must neither run a pass nor end the input.
    ASSERT_EQ(::write(keys[1], "q", 1), 1);
    close_fd(keys[1]);
    io.run_for(std::chrono::seconds(2));
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(exits, 0);
}

TEST_F(GuiLifetimeTest, EndOfInputStopsTheWaitAndRaisesExitOnce) {
    auto gui = make_gui();
    int exits = 0;
    gui->ev_exit.connect([&] { ++exits; });
    close_fd(keys[1]);
    // Without a stop the loop would spin on the readable pipe until the
    // time limit instead of running out of work.
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(exits, 1);
}

}  // namespace
