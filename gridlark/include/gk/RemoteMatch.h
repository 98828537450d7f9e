#pragma once

// The client side of a game played against a server. Draws from a
// client-mode Board that holds only the chunks the server sent; reading a
// square of a chunk never seen asks the server for it once. User actions go
// to the server as messages and come back as chunk updates.

#include <cstddef>
#include <unordered_set>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <gk/Board.h>
#include <gk/Client.h>
#include <gk/Flag.h>
#include <gk/Square.h>
#include <gk/SquareSource.h>
#include <gk/Typedefs.h>
#include <gk/Utils.h>

#include "gridlark.pb.h"

namespace gk {

class RemoteMatch : public SquareSource {
public:
    // Connects itself to client.ev_connected and client.ev_welcome for as
    // long as it lives. `client` must outlive it.
    explicit RemoteMatch(Client& client);
    ~RemoteMatch() override;
    RemoteMatch(const RemoteMatch&) = delete;
    RemoteMatch& operator=(const RemoteMatch&) = delete;

    // The square at global coordinates as the board holds it now; asks the
    // server once for a chunk that was neither requested nor received.
    Square& get(const Coordinates& c) override;
    Square& get(int x, int y) override;

    // Slots for Client's signals.
    void connected_handler();
    void welcome_handler(const message::Welcome& welcome);
    // Shorter data is padded with zero bytes; bytes beyond 256 are ignored.
    void chunk_update_handler(const message::ChunkBytes& msg);

    // Slots for the user's actions, global square coordinates. None of them
    // touches the board: their effect comes back from the server.
    void cursor_move_handler(int x, int y);
    void open_square_handler(int x, int y);
    void flag_square_handler(int x, int y);
    // Writes the known board to "board.png" in the working directory.
    void save_image_handler();

    // Announces extensions: the PLAYER_JOIN sent on connection carries
    // `hello`. Without a call it carries nothing more.
    void announce(const message::Hello& hello);

private:
    void send_player_join(int x, int y);
    void send_clear_at(int x, int y);
    void request_chunk(const Coordinates& c);
    bool chunk_requested(const Coordinates& c) const;
    // Appends c to the requested chunks; c must not be among them.
    void mark_requested(const Coordinates& c);

    Client& client;
    // Chunks requested or received, in that order; no duplicates.
    std::vector<Coordinates> requested_chunks;
    Flag is_first_open;
    Board board;

public:
    boost::signals2::signal<void()> ev_board_update;
    boost::signals2::signal<void(message::Player&)> ev_new_player;

private:
    // Constant-time membership for requested_chunks, which a redraw asks
    // about for every visible square.
    std::unordered_set<Coordinates, utils::SpreadCoordinatesHash> requested_index_;
    bool announcing_ = false;
    message::Hello hello_;
    // Declared last so they disconnect first: Client never calls into a
    // RemoteMatch that is being destroyed.
    boost::signals2::scoped_connection connected_connection_;
    boost::signals2::scoped_connection welcome_connection_;
};

}  // namespace gk
