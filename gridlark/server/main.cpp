// gridlark-server: the game server as a program. Options are listed by
// --help (see ServerOptions.h for the limits it enforces).

#include <sys/resource.h>

#include <csignal>
#include <iostream>

#include <boost/asio.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/log/utility/setup/file.hpp>

#include <gk/server/GameServer.h>
#include <gk/server/OpenWorld.h>
#include <gk/server/ServerOptions.h>
#include <gk/server/SqliteStore.h>

namespace {

namespace logging = boost::log;

// Everything from info up to the file; without one, warnings and errors to
// stderr.
void set_up_logging(const std::string& log_file) {
    logging::add_common_attributes();
    const auto format = "[%TimeStamp%] [%Severity%] %Message%";
    if (log_file.empty()) {
        logging::add_console_log(std::clog, logging::keywords::format = format)
            ->set_filter(logging::trivial::severity >= logging::trivial::warning);
    } else {
        logging::add_file_log(logging::keywords::file_name = log_file,
                              logging::keywords::open_mode = std::ios_base::app,
                              logging::keywords::auto_flush = true, logging::keywords::format = format)
            ->set_filter(logging::trivial::severity >= logging::trivial::info);
    }
}

// Every player holds a descriptor; take all the system allows.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using gk::server::ParsedOptions;
    const ParsedOptions parsed = gk::server::parse_server_options(argc, argv);
    if (parsed.action == ParsedOptions::Action::help) {
        std::cout << gk::server::server_usage();
        return 0;
    }
    if (parsed.action == ParsedOptions::Action::error) {
        std::cerr << "gridlark-server: " << parsed.error << "\n(--help lists the options)\n";
        return 2;
    }
    const gk::server::ServerOptions& options = parsed.options;
    set_up_logging(options.log_file);
    raise_open_file_limit();

    // A file size limit shows as a failed write, which the world store
    // reports and survives, rather than as a killed process.
    std::signal(SIGXFSZ, SIG_IGN);

    boost::asio::io_service io;
    std::unique_ptr<gk::server::World> world;
    try {
        world = gk::server::open_world(io, options);
    } catch (const gk::server::StoreError& e) {
        std::cerr << "gridlark-server: " << e.what() << "\n";
        return 1;
    }

    std::unique_ptr<gk::server::GameServer> server;
    try {
        boost::asio::ip::tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(options.host, std::to_string(options.port));
        server = std::make_unique<gk::server::GameServer>(io, endpoints.begin()->endpoint(), options,
                                                          std::move(world));
    } catch (const boost::system::system_error& e) {
        std::cerr << "gridlark-server: cannot listen on " << options.host << ":" << options.port << ": "
                  << e.what() << "\n";
        return 1;
    }
    std::cout << "listening on " << server->local_endpoint() << std::endl;

    bool saved = true;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
        if (ec) return;
        BOOST_LOG_TRIVIAL(warning) << "Signal " << signal_number << ": saving and stopping";
        saved = server->stop();
        if (!saved) std::cerr << "gridlark-server: " << server->world_error() << "\n";
    });
    io.run();
    return saved ? 0 : 1;
}
