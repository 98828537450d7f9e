#ifndef GK_GUI_H
#define GK_GUI_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <unordered_map>

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include "gridlark.pb.h"

#include <gk/Square.h>
#include <gk/SquareSource.h>
#include <gk/Window.h>

// Another player's cursor: global square position and its colour pair.
struct CursorColor {
    int32_t x;
    int32_t y;
    int32_t color;
};

namespace gk {

// Sets up curses for the interface: locale, screen, the random colours of
// players, the colour pairs and the input modes. Call once, before the
// first Gui is built.
void init_curses();

// The terminal interface: a board view around the user's cursor with the
// other players' cursors, and a 20-column sidebar. It reads every square it
// shows from its SquareSource and keeps no board data. Keys arrive through
// a readiness wait on a duplicate of standard input; the user's actions
// leave as signals.
class Gui : public boost::enable_shared_from_this<Gui> {
public:
    using square_event = boost::signals2::signal<void(int, int)>;

    Gui(boost::asio::io_service& io, SquareSource& source);
    ~Gui();
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    // One input pass: handle every waiting key, repaint, wait again.
    void draw();
    // Handles keys until none is waiting; always returns false.
    bool handle_input();
    void handle_resize();

    void draw_board();
    void draw_cursors();
    void draw_sidebar();

    // The square shown at view coordinates (x, y).
    Square& get(int x, int y) const;

    void new_player_handler(const message::Player& player);
    void cursor_move_handler(const message::CursorMove& move);
    void player_quit_handler(const message::Player& player);

    // Additions an owner turns on; until it does, the interface is exactly
    // the one above.
    //
    // `lines` lines under the board view, as wide as it, hold text of the
    // owner's (0: none); the board view gives them up and the view is
    // centred again on the cursor.
    void set_footer_lines(int lines);
    // Puts `text` on footer line `line` (cut at the view's width) and shows it.
    void set_footer_text(int line, const std::wstring& text);
    // Centres the view on global (gx, gy), with the cursor there, raises
    // ev_cursor_move and repaints.
    void go_to(int gx, int gy);
    // Lines drawn in a box over the middle of the board view at every
    // repaint, until set empty.
    void set_overlay(const std::vector<std::wstring>& lines);
    bool overlay_shown() const { return !overlay_.empty(); }

private:
    void draw_open_square(int x, int y, Square& square);
    void draw_flag_square(int x, int y, Square& square);
    void draw_closed_square(int x, int y);
    void draw_user_cursor();
    // Closes a sidebar line: "│" in its last column, then the next line.
    void close_sidebar_line();

    int global_x();
    int global_y();
    int chunk_x();
    int chunk_y();
    bool chunk_border(int x, int y);
    int x_viewable() const { return width / 3; }
    int y_viewable() const { return height; }

    void center_cursor(int gx, int gy);
    void center_cursor();
    void save_png();

    void wait_for_input();
    void input_ready(const boost::system::error_code& error);
    bool input_at_end();
    void end_input();

    Window main;
    Window sidebar;
    SquareSource& squareSource;
    boost::asio::posix::stream_descriptor in;
    std::unordered_map<int, CursorColor> cursors;
    int32_t width = 0;
    int32_t height = 0;
    int32_t board_offset_x = 0;
    int32_t board_offset_y = 0;
    int32_t cursor_x = 0;
    int32_t cursor_y = 0;
    bool border_enabled = false;

public:
    square_event ev_square_open;
    square_event ev_square_flag;
    square_event ev_cursor_move;
    boost::signals2::signal<void()> ev_save_image;
    boost::signals2::signal<void()> ev_exit;
    // Keys the interface does not bind, with their code.
    boost::signals2::signal<void(int)> ev_other_key;

private:
    void draw_footer();
    void draw_overlay();

    // Set once standard input has ended; no wait is armed after that.
    bool input_ended = false;
    // Pending waits hold a weak reference: a completion that arrives after
    // the Gui is gone sees it expired and touches nothing.
    std::shared_ptr<char> alive = std::make_shared<char>();

    int footer_lines_ = 0;
    Window footer_;
    std::vector<std::wstring> footer_text_;
    std::vector<std::wstring> overlay_;
};

}  // namespace gk

#endif
