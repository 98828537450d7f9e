/*
 * Keeps a local copy of a board that is played through a client connection. Looking up a square
 * asks for its chunk the first time and answers from the local board meanwhile; the chunk's
 * content arrives later through chunk_update_handler, which stores it and signals a redraw. Player
 * actions don't change the board here but go out as messages. Once connected, the player joins at
 * the origin.
 */
#include <gk/RemoteMatch.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <boost/log/trivial.hpp>

#include <gk/Chunk.h>
#include <gk/FieldSeeder.h>
#include <gk/PictureWriter.h>
#include <gk/Utils.h>

namespace gk {

// Both values are zero, so this seeder places no mines; the real ones come with the chunk updates.
RemoteMatch::RemoteMatch(Client& client)
    : client(client), board(FieldSeeder(0.0, 0.0)) {
    board.set_client_mode(true);
    is_first_open.set();
    // Both slots capture this object, so neither connection may outlive it.
    connected_connection_ = client.ev_connected.connect([this] { connected_handler(); });
    welcome_connection_ = client.ev_welcome.connect(
        [this](const message::Welcome& welcome) { welcome_handler(welcome); });
}

RemoteMatch::~RemoteMatch() = default;

Square& RemoteMatch::get(const Coordinates& c) {
    const Coordinates chunk_coords = utils::to_chunk_coordinates(c);
    // Views look up every visible square on each repaint, so without this test the same request
    // would be sent over and over.
    if (!chunk_requested(chunk_coords)) request_chunk(chunk_coords);
    return board.get(c);
}

Square& RemoteMatch::get(int x, int y) {
    return get(Coordinates(x, y));
}

bool RemoteMatch::chunk_requested(const Coordinates& c) const {
    return requested_index_.count(c) != 0;
}

// The list and the index must hold the same chunks, and adding to both only here keeps them in
// step; the index serves the lookups.
void RemoteMatch::mark_requested(const Coordinates& c) {
    requested_chunks.push_back(c);
    requested_index_.insert(c);
}

void RemoteMatch::request_chunk(const Coordinates& c) {
    // Marked before sending, so a lookup made in the meantime can't ask for the chunk again.
    mark_requested(c);
    message::MessageWrapper wrapper;
    wrapper.set_type(message::MessageWrapper::CHUNK_REQUEST);
    wrapper.mutable_chunkrequest()->set_x(c.x());
    wrapper.mutable_chunkrequest()->set_y(c.y());
    BOOST_LOG_TRIVIAL(info) << "Requesting chunk at (" << c.x() << ", " << c.y() << ")";
    client.send_message(wrapper);
}

void RemoteMatch::connected_handler() {
    send_player_join(0, 0);
    ev_board_update();
}

void RemoteMatch::welcome_handler(const message::Welcome& welcome) {
    // Stops at the smaller of the stated count and the entries present, so a count that is too
    // high can't index past the list.
    for (int i = 0; i < welcome.nplayers() && i < welcome.players_size(); ++i) {
        message::Player player = welcome.players(i);
        BOOST_LOG_TRIVIAL(info) << "Adding player with ID " << player.id();
        ev_new_player(player);
    }
}

void RemoteMatch::chunk_update_handler(const message::ChunkBytes& msg) {
    Chunk chunk;
    const std::string& data = msg.data();
    if (data.size() >= Chunk::BYTE_SIZE) {
        chunk.deserialize(data.data());
    } else {
        // Never read past the end of a short message: the missing squares
        // read as zero bytes (closed, no mine).
        char padded[Chunk::BYTE_SIZE] = {};
        std::memcpy(padded, data.data(), data.size());
        chunk.deserialize(padded);
    }
    const Coordinates coordinates(msg.x(), msg.y());
    board.add_chunk(coordinates, chunk);
    // A chunk that arrives unasked is marked too, so a later lookup won't request it.
    if (!chunk_requested(coordinates)) mark_requested(coordinates);
    ev_board_update();
}

// Takes effect on joins sent afterwards, so it has to be called before the connection is up.
void RemoteMatch::announce(const message::Hello& hello) {
    hello_ = hello;
    announcing_ = true;
}

void RemoteMatch::send_player_join(int x, int y) {
    message::MessageWrapper wrapper;
    wrapper.set_type(message::MessageWrapper::PLAYER_JOIN);
    wrapper.mutable_playerjoin()->set_x(x);
    wrapper.mutable_playerjoin()->set_y(y);
    if (announcing_) *wrapper.mutable_hello() = hello_;
    client.send_message(wrapper);
}

void RemoteMatch::send_clear_at(int x, int y) {
    message::MessageWrapper wrapper;
    wrapper.set_type(message::MessageWrapper::CLEAR_AT);
    wrapper.mutable_clearat()->set_x(x);
    wrapper.mutable_clearat()->set_y(y);
    client.send_message(wrapper);
}

void RemoteMatch::cursor_move_handler(int x, int y) {
    message::MessageWrapper wrapper;
    wrapper.set_type(message::MessageWrapper::CURSOR_MOVE);
    wrapper.mutable_cursormove()->set_x(x);
    wrapper.mutable_cursormove()->set_y(y);
    client.send_message(wrapper);
}

void RemoteMatch::open_square_handler(int x, int y) {
    // The clear request has to go out ahead of the open for the same square, so that it is handled
    // first.
    if (is_first_open()) send_clear_at(x, y);
    message::MessageWrapper wrapper;
    wrapper.set_type(message::MessageWrapper::SQUARE_OPEN);
    wrapper.mutable_squareopen()->set_x(x);
    wrapper.mutable_squareopen()->set_y(y);
    client.send_message(wrapper);
}

void RemoteMatch::flag_square_handler(int x, int y) {
    message::MessageWrapper wrapper;
    wrapper.set_type(message::MessageWrapper::SQUARE_FLAG);
    wrapper.mutable_squareflag()->set_x(x);
    wrapper.mutable_squareflag()->set_y(y);
    client.send_message(wrapper);
}

// PictureWriter throws when the board has no chunks, the picture is too large or the file can't be
// written, and that passes on to whoever raised the signal.
void RemoteMatch::save_image_handler() {
    PictureWriter saver(board);
    saver.save("board.png");
}

}  // namespace gk
