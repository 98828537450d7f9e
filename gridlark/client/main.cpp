// gridlark-client: the game in the terminal. Owns the event loop, the
// connection, the networked game and the interface, and wires them together;
// without --host it also runs a server of its own on the same loop.

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>

#include <boost/asio.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <curses.h>

#include <gk/Client.h>
#include <gk/Gui.h>
#include <gk/RemoteMatch.h>
#include <gk/server/GameServer.h>
#include <gk/server/ServerOptions.h>
#include <gk/server/OpenWorld.h>

#include "ClientOptions.h"

namespace {

namespace logging = boost::log;
using boost::asio::ip::tcp;

// Curses owns the terminal: log records go to the file the user named, or
// nowhere.
void set_up_logging(const std::string& log_file) {
    if (log_file.empty()) {
        logging::core::get()->set_logging_enabled(false);
        return;
    }
    logging::add_common_attributes();
    logging::add_file_log(logging::keywords::file_name = log_file,
                          logging::keywords::open_mode = std::ios_base::app,
                          logging::keywords::auto_flush = true,
                          logging::keywords::format = "[%TimeStamp%] [%Severity%] %Message%");
}

// Connection failures end the process from inside the loop with exit(1);
// this runs then too, so the user's shell gets its terminal back.
bool curses_active = false;
void restore_terminal() {
    if (curses_active) {
        curses_active = false;
        endwin();
    }
}

std::unique_ptr<gk::server::GameServer> start_embedded_server(boost::asio::io_service& io,
                                                              const gk::client::ClientOptions& options) {
    gk::server::ServerOptions server_options;
    server_options.density = options.density;
    server_options.variation = options.variation;
    server_options.world_file = options.world_file;

    server_options.cache_chunks = gk::server::ServerOptions().cache_chunks;
    std::unique_ptr<gk::server::World> world = gk::server::open_world(io, server_options);
    const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    return std::make_unique<gk::server::GameServer>(io, loopback, server_options, std::move(world));
}

}  // namespace

int main(int argc, char** argv) {
    using gk::client::ParsedClientOptions;
    const ParsedClientOptions parsed = gk::client::parse_client_options(argc, argv);
    if (parsed.action == ParsedClientOptions::Action::help) {
        std::cout << gk::client::client_usage();
        return 0;
    }
    if (parsed.action == ParsedClientOptions::Action::error) {
        std::cerr << "gridlark-client: " << parsed.error << "\n(--help lists the options)\n";
        return 2;
    }
    const gk::client::ClientOptions& options = parsed.options;
    set_up_logging(options.log_file);

    boost::asio::io_service io;

    std::unique_ptr<gk::server::GameServer> server;
    std::string host = options.host;
    std::string port = options.port;
    if (options.embedded()) {
        try {
            server = start_embedded_server(io, options);
        } catch (const std::exception& e) {
            std::cerr << "gridlark-client: cannot start the game server: " << e.what() << "\n";
            return 1;
        }
        host = "127.0.0.1";
        port = std::to_string(server->port());
    }

    gk::Client client(io);
    gk::RemoteMatch match(client);
    client.ev_update_chunk.connect([&match](const gk::message::ChunkBytes& msg) { match.chunk_update_handler(msg); });

    gk::init_curses();
    curses_active = true;
    std::atexit(restore_terminal);

    auto finish = [&] {
        if (server) server->stop();  // saves the world, if it has a file
        io.stop();
    };

    // The interface is built once the connection is up: the chunks its first
    // drawing asks for then reach the server instead of being written to a
    // socket that is not connected yet (and never asked for again). The
    // networked game's own slot runs first and sends the join.
    boost::shared_ptr<gk::Gui> gui;
    client.ev_connected.connect([&] {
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
        g.ev_save_image.connect([&match] {
            try {
                match.save_image_handler();
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(error) << "Could not save board.png: " << e.what();
            }
        });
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

    client.connect(host, port);
    io.run();

    gui.reset();
    restore_terminal();
    return 0;
}
