// gridlark-client: the game in the terminal. Owns the event loop, the
// connection, the networked game and the interface, and wires them together;
// without --host it also runs a server of its own on the same loop.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include <boost/asio.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <curses.h>

#include <gk/Client.h>
#include <gk/Gui.h>
#include <gk/RemoteMatch.h>
#include <gk/cli/CommandLine.h>
#include <gk/errors/Error.h>
#include <gk/server/GameServer.h>
#include <gk/server/ServerOptions.h>
#include <gk/server/OpenWorld.h>

#include "ClientOptions.h"
#include "PlayerExtension.h"

namespace {

namespace logging = boost::log;
namespace expr = boost::log::expressions;
using boost::asio::ip::tcp;

// How the program is ending, for the one line it prints once the terminal
// is back. The connection ends the process with exit(1) from inside the
// loop, so the line is printed by an exit handler.
struct Ending {
    bool curses_active = false;
    bool connected = false;
    // A WELCOME arrived: the other end is a game server.
    bool welcomed = false;
    // Nothing answered as a game server within WELCOME_TIMEOUT.
    bool timed_out = false;
    // The server ended the game with words of its own (a refused name,
    // another client taking over): the line to print.
    std::string told;
    // q or a signal: main returns by itself.
    bool finished = false;
    std::string host;
    std::string port;
    // The text of the connection's "Error: " record.
    std::string connect_error;
};
Ending ending;

// A game server answers the join at once; anything slower than this is
// taken for something else listening on that port.
constexpr int WELCOME_TIMEOUT_SECONDS = 5;

// Keeps what the program needs from the log: the connection's error text,
// which the connection logs and does not hand out otherwise.
class ReasonKeeper : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    void consume(const logging::record_view& record) {
        const auto message = record[expr::smessage];
        if (!message) return;
        const std::string& text = message.get();
        static const std::string error_prefix = "Error: ";
        if (!ending.connected && text.rfind(error_prefix, 0) == 0) ending.connect_error = text.substr(error_prefix.size());
    }
};

// Records are formatted only when a sink takes them: the keeper takes them
// until the connection is up.
bool keeper_takes(const logging::attribute_value_set&) { return !ending.connected; }

// "[time] [severity] message", the message with the token hidden.
void format_record(const logging::record_view& record, logging::formatting_ostream& out) {
    if (const auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", record)) out << "[" << *stamp << "] ";
    out << "[" << record[logging::trivial::severity] << "] ";
    if (const auto message = record[expr::smessage]) out << gk::client::hide_token(message.get());
}

// Curses owns the terminal: log records go to the file the user named, or
// nowhere; the keeper looks at them either way.
void set_up_logging(const std::string& log_file) {
    auto keeper = boost::make_shared<logging::sinks::synchronous_sink<ReasonKeeper>>();
    keeper->set_filter(&keeper_takes);
    logging::core::get()->add_sink(keeper);
    if (log_file.empty()) return;
    logging::add_common_attributes();
    // The join carries the player's secret token: the log shows it hidden.
    logging::add_file_log(
        logging::keywords::file_name = log_file, logging::keywords::open_mode = std::ios_base::app,
        logging::keywords::auto_flush = true,
        logging::keywords::format = &format_record);
}

void restore_terminal() {
    if (ending.curses_active) {
        ending.curses_active = false;
        endwin();
    }
}

// True when `reason` is the text of a failed name lookup rather than of a
// failed connection.
bool is_lookup_failure(const std::string& reason) {
    namespace error = boost::asio::error;
    const boost::system::error_code lookups[] = {
        error::host_not_found, error::host_not_found_try_again, error::no_data,
        error::no_recovery,    error::service_not_found,        error::socket_type_not_supported,
    };
    for (const auto& code : lookups)
        if (code.message() == reason) return true;
    return false;
}

// Runs on every exit, also the connection's exit(1) from inside the loop:
// gives the terminal back, then says why the game ended unless it was the
// user's choice.
void at_exit() {
    restore_terminal();
    if (ending.finished) return;
    if (!ending.told.empty()) {
        std::fprintf(stderr, "gridlark-client: %s\n", ending.told.c_str());
    } else if (ending.connected && !ending.welcomed) {
        // Whatever else it did (said nothing, sent what is not a frame,
        // hung up), it was not a game server.
        std::fprintf(stderr, "gridlark-client: %s:%s did not answer as a game server\n", ending.host.c_str(),
                     ending.port.c_str());
    } else if (ending.connected) {
        std::fprintf(stderr, "gridlark-client: the server closed the connection\n");
    } else if (ending.timed_out) {
        std::fprintf(stderr, "gridlark-client: could not connect to %s:%s: no answer within %d seconds\n",
                     ending.host.c_str(), ending.port.c_str(), WELCOME_TIMEOUT_SECONDS);
    } else if (ending.connect_error.empty()) {
        std::fprintf(stderr, "gridlark-client: could not connect to %s:%s\n", ending.host.c_str(),
                     ending.port.c_str());
    } else if (is_lookup_failure(ending.connect_error)) {
        std::fprintf(stderr, "gridlark-client: could not resolve %s: %s\n", ending.host.c_str(),
                     ending.connect_error.c_str());
    } else {
        std::fprintf(stderr, "gridlark-client: could not connect to %s:%s: %s\n", ending.host.c_str(),
                     ending.port.c_str(), ending.connect_error.c_str());
    }
}

std::unique_ptr<gk::server::GameServer> start_embedded_server(boost::asio::io_service& io,
                                                              const gk::client::ClientOptions& options) {
    gk::server::ServerOptions server_options;
    server_options.density = options.density;
    server_options.variation = options.variation;
    server_options.world = options.world;
    std::unique_ptr<gk::server::World> world = gk::server::open_world(io, server_options);
    const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    return std::make_unique<gk::server::GameServer>(io, loopback, server_options, std::move(world));
}

// Saves the board picture (key p) and logs where it went, or why not;
// returns the same words for the status line.
std::string save_picture(gk::RemoteMatch& match) {
    try {
        match.save_image_handler();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Could not save the board picture: " << e.what();
        return std::string("Could not save the picture: ") + e.what();
    }
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    BOOST_LOG_TRIVIAL(info) << "Saved the board picture to " << (here / "board.png").string();
    return "Saved the picture to " + (here / "board.png").string();
}

// The players extension as the screen shows it: off until the server
// answers the hello, then two status lines under the board, the view on
// the returning player's last position, and the ranking on the key r.
class StatusLines {
public:
    static constexpr int RANKING_KEY = 'r';

    StatusLines(gk::Client& client) : client_(client) {}

    bool on() const { return on_; }
    void attach(gk::Gui& gui) { gui_ = &gui; }

    void handle(const gk::message::MessageWrapper& msg) {
        using gk::message::MessageWrapper;
        using gk::message::News;
        if (!gui_) return;
        switch (msg.type()) {
            case MessageWrapper::PLAYER_STATE: {
                const auto& state = msg.playerstate();
                if (!on_) {
                    on_ = true;
                    gui_->set_footer_lines(2);
                    say((state.returning() ? "Welcome back, " : "Welcome, ") + state.name());
                }
                if (state.returning()) gui_->go_to(state.x(), state.y());
                gui_->set_footer_text(0, gk::client::printable(gk::client::stats_text(state)));
                break;
            }
            case MessageWrapper::NEWS: {
                const News& news = msg.news();
                if (news.kind() == News::NAME_REFUSED) {
                    ending.told = "the server refused the name: " + gk::client::hide_token(news.text());
                    std::exit(1);
                }
                if (news.kind() == News::TAKEN_OVER) {
                    ending.told = "another client joined as this player";
                    std::exit(1);
                }
                const std::string text = gk::client::news_text(news);
                if (!text.empty()) say(text);
                break;
            }
            case MessageWrapper::RANKING: {
                std::vector<std::wstring> lines;
                for (const std::string& line : gk::client::ranking_lines(msg.ranking()))
                    lines.push_back(gk::client::printable(line));
                gui_->set_overlay(lines);
                break;
            }
            default:
                break;
        }
    }

    void key(int code) {
        if (!on_ || !gui_ || code != RANKING_KEY) return;
        if (gui_->overlay_shown()) {
            gui_->set_overlay({});
            return;
        }
        gk::message::MessageWrapper ask;
        ask.set_type(gk::message::MessageWrapper::RANKING_REQUEST);
        client_.send_message(ask);
    }

    void say(const std::string& text) {
        if (on_ && gui_) gui_->set_footer_text(1, gk::client::printable(text));
    }

private:
    gk::Client& client_;
    gk::Gui* gui_ = nullptr;
    bool on_ = false;
};

int play(const gk::client::ClientOptions& options) {
    set_up_logging(options.log_file);

    boost::asio::io_service io;

    std::unique_ptr<gk::server::GameServer> server;
    ending.host = options.host;
    ending.port = options.port;
    if (options.embedded()) {
        // A file size limit shows as a failed write, which the world store
        // reports and survives, rather than as a killed process.
        std::signal(SIGXFSZ, SIG_IGN);
        try {
            server = start_embedded_server(io, options);
        } catch (const std::exception& e) {
            std::cerr << "gridlark-client: cannot start the game server: " << e.what() << "\n";
            return 1;
        }
        ending.host = "127.0.0.1";
        ending.port = std::to_string(server->port());
    }

    gk::Client client(io);
    gk::RemoteMatch match(client);
    client.ev_update_chunk.connect([&match](const gk::message::ChunkBytes& msg) { match.chunk_update_handler(msg); });

    // Ask for the players extension: a name, and the token that makes this
    // the same player next time.
    if (!options.plain) {
        gk::message::Hello hello;
        hello.set_features(gk::message::FEATURE_PLAYERS);
        hello.set_name(options.name.empty() ? gk::client::login_name() : options.name);
        try {
            hello.set_token(gk::client::load_or_make_token(gk::client::token_path()));
        } catch (const std::exception& e) {
            std::cerr << "gridlark-client: cannot keep your player token: " << e.what() << "\n";
            return 1;
        }
        match.announce(hello);
    }
    StatusLines status(client);
    client.ev_extension.connect([&status](const gk::message::MessageWrapper& msg) { status.handle(msg); });

    gk::init_curses();
    ending.curses_active = true;
    std::atexit(at_exit);

    std::string world_not_saved;  // why, when the world could not be saved
    auto finish = [&] {
        // Stopping the server writes out what its world has not stored yet.
        try {
            if (server) server->stop();
        } catch (const gk::StoreError& e) {
            world_not_saved = e.what();
        }
        io.stop();
    };

    // The interface is built once the connection is up: the chunks its first
    // drawing asks for then reach the server instead of being written to a
    // socket that is not connected yet (and never asked for again). The
    // networked game's own slot runs first and sends the join.
    boost::shared_ptr<gk::Gui> gui;
    client.ev_connected.connect([&] {
        ending.connected = true;
        gui = boost::make_shared<gk::Gui>(io, match);
        gk::Gui& g = *gui;

        client.ev_player_join.connect([&g](const gk::message::Player& p) { g.new_player_handler(p); });
        client.ev_player_quit.connect([&g](const gk::message::Player& p) { g.player_quit_handler(p); });
        client.ev_cursor_move.connect([&g](const gk::message::CursorMove& m) { g.cursor_move_handler(m); });
        match.ev_new_player.connect([&g](gk::message::Player& p) { g.new_player_handler(p); });
        match.ev_board_update.connect([&g] { g.draw_board(); });

        g.ev_cursor_move.connect([&match](int x, int y) { match.cursor_move_handler(x, y); });
        g.ev_square_open.connect([&match](int x, int y) { match.open_square_handler(x, y); });
        g.ev_square_flag.connect([&match](int x, int y) { match.flag_square_handler(x, y); });
        g.ev_save_image.connect([&match, &status] { status.say(save_picture(match)); });
        g.ev_other_key.connect([&status](int code) { status.key(code); });
        status.attach(g);
        g.ev_exit.connect(finish);
        g.draw_board();
        g.draw_sidebar();
    });

    boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) finish();
    });

    // Curses learns of a new terminal size only at the next key, and a
    // resize wakes no wait on standard input: hand the interface the resize
    // key now, so the screen follows the terminal at once.
    boost::asio::signal_set resizes(io, SIGWINCH);
    std::function<void()> await_resize = [&] {
        resizes.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            if (gui) {
                ungetch(KEY_RESIZE);
                gui->handle_input();
                gui->draw_board();
                gui->draw_sidebar();
            }
            await_resize();
        });
    };
    await_resize();

    client.ev_welcome.connect([](const gk::message::Welcome&) { ending.welcomed = true; });
    boost::asio::steady_timer welcome_timer(io, std::chrono::seconds(WELCOME_TIMEOUT_SECONDS));
    welcome_timer.async_wait([](const boost::system::error_code& ec) {
        if (ec || ending.welcomed) return;
        ending.timed_out = true;
        std::exit(1);
    });

    client.connect(ending.host, ending.port);
    io.run();

    ending.finished = true;
    gui.reset();
    restore_terminal();
    if (!world_not_saved.empty()) {
        std::cerr << "gridlark-client: the world could not be saved to " << options.world << ": "
                  << world_not_saved << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return gk::server::run_command_line("gridlark-client", argc, argv, gk::client::client_usage,
                                        [&] { return play(gk::client::parse_client_options(argc, argv)); });
}
