// Runs a Gui over a fixed board pattern so that tests can drive it from a
// terminal multiplexer. Usage: gridlark_ui_driver EVENTS [COMMANDS [PID]]
//
// Every signal of the Gui, every log record and the start of every board
// repaint go to EVENTS, one line each:
//   ready | open X Y | flag X Y | move X Y | save | exit | draw | log TEXT | ended
// ("ready" once the Gui is built and its signals connected).
// COMMANDS, when given, is a FIFO of lines that play the network side:
//   join ID X Y | cursor ID X Y | quit ID
// Without COMMANDS the program ends once the Gui stops waiting for input.
// With PID it also ends soon after that process is gone, so a test that
// dies without cleaning up leaves no driver (nor tmux server) behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <gk/Gui.h>

#include "Pattern.h"

namespace {

class EventLog {
public:
    explicit EventLog(const std::string& path) : out(std::make_shared<std::ofstream>(path, std::ios::app)) {}

    void write(const std::string& line) { *out << line << std::endl; }
    std::shared_ptr<std::ofstream> stream() const { return out; }

private:
    std::shared_ptr<std::ofstream> out;
};

// Serves the pattern and notes where each repaint starts: a repaint reads
// the view row by row, left to right, so a read that does not continue
// that walk begins a new one.
class PatternSource : public gk::SquareSource {
public:
    explicit PatternSource(EventLog& log) : events(log) {}

    gk::Square& get(const gk::Coordinates& c) override { return get(c.x(), c.y()); }

    gk::Square& get(int x, int y) override {
        const bool next_in_row = walking && y == last_y && x == last_x + 1;
        const bool next_row = walking && y == last_y + 1 && x == row_start_x;
        if (!next_in_row && !next_row) {
            events.write("draw");
            row_start_x = x;
        }
        walking = true;
        last_x = x;
        last_y = y;
        square = gk::uitest::square_of(gk::uitest::kind_at(x, y));
        return square;
    }

private:
    EventLog& events;
    gk::Square square{};
    bool walking = false;
    int last_x = 0;
    int last_y = 0;
    int row_start_x = 0;
};

// Reads network-side commands from a FIFO and calls the player handlers.
class CommandReader {
public:
    CommandReader(boost::asio::io_service& io, const std::string& path, gk::Gui& gui)
        : fifo(io), gui(gui) {
        // Opened for writing too, so the FIFO never reports end of file
        // between two writers.
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            throw std::runtime_error("cannot open " + path);
        }
        fifo.assign(fd);
        read_next();
    }

private:
    void read_next() {
        boost::asio::async_read_until(fifo, buffer, '\n',
                                      [this](const boost::system::error_code& error, std::size_t) {
                                          if (!error) {
                                              handle_lines();
                                              read_next();
                                          }
                                      });
    }

    void handle_lines() {
        std::istream lines(&buffer);
        std::string line;
        while (buffer.size() > 0 && std::getline(lines, line)) {
            run(line);
        }
    }

    void run(const std::string& line) {
        std::istringstream words(line);
        std::string verb;
        int id = 0, x = 0, y = 0;
        words >> verb >> id >> x >> y;
        if (verb == "join") {
            gk::message::Player player;
            player.set_id(id);
            player.set_x(x);
            player.set_y(y);
            gui.new_player_handler(player);
        } else if (verb == "cursor") {
            gk::message::CursorMove move;
            move.set_id(id);
            move.set_x(x);
            move.set_y(y);
            gui.cursor_move_handler(move);
        } else if (verb == "quit") {
            gk::message::Player player;
            player.set_id(id);
            gui.player_quit_handler(player);
        }
    }

    boost::asio::posix::stream_descriptor fifo;
    boost::asio::streambuf buffer;
    gk::Gui& gui;
};

// Stops the loop once process `pid` no longer exists.
class OwnerWatch {
public:
    OwnerWatch(boost::asio::io_service& io, pid_t pid) : io(io), timer(io), owner(pid) { check(); }

private:
    void check() {
        if (::kill(owner, 0) != 0 && errno == ESRCH) {
            io.stop();
            return;
        }
        timer.expires_after(std::chrono::milliseconds(250));
        timer.async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                check();
            }
        });
    }

    boost::asio::io_service& io;
    boost::asio::steady_timer timer;
    pid_t owner;
};

void log_to(EventLog& events) {
    namespace sinks = boost::log::sinks;
    namespace expr = boost::log::expressions;
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(events.stream().get(), boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    sink->set_formatter(expr::stream << "log " << expr::smessage);
    boost::log::core::get()->add_sink(sink);
}

std::string pair_text(const char* name, int x, int y) {
    return std::string(name) + " " + std::to_string(x) + " " + std::to_string(y);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: gridlark_ui_driver EVENTS [COMMANDS [PID]]\n";
        return 2;
    }
    EventLog events(argv[1]);
    log_to(events);

    gk::init_curses();
    {
        boost::asio::io_service io;
        PatternSource source(events);
        gk::Gui gui(io, source);
        gui.ev_square_open.connect([&](int x, int y) { events.write(pair_text("open", x, y)); });
        gui.ev_square_flag.connect([&](int x, int y) { events.write(pair_text("flag", x, y)); });
        gui.ev_cursor_move.connect([&](int x, int y) { events.write(pair_text("move", x, y)); });
        gui.ev_save_image.connect([&] { events.write("save"); });
        gui.ev_exit.connect([&] { events.write("exit"); });

        std::unique_ptr<CommandReader> commands;
        if (argc > 2) {
            commands = std::make_unique<CommandReader>(io, argv[2], gui);
        }
        std::unique_ptr<OwnerWatch> watch;
        if (argc > 3) {
            watch = std::make_unique<OwnerWatch>(io, static_cast<pid_t>(std::stol(argv[3])));
        }
        events.write("ready");
        io.run();
    }
    endwin();
    events.write("ended");
    return 0;
}
