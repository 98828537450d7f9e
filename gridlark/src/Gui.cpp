/*
 * Runs the terminal view: it waits until standard input is readable, lets curses read the keys,
 * turns them into signals or view changes, repaints and waits again. The screen is split into a
 * board window, a sidebar and an optional footer. The cursor is kept in view squares, and adding
 * the board offset gives its global position, which every square lookup and the sidebar figures
 * rest on. init_curses has to run before a Gui is built, since the constructor sizes its windows
 * from COLS and LINES. Changes to other players' cursors repaint at once, without waiting for a
 * key.
 */
#include <gk/Gui.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <clocale>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/log/trivial.hpp>

#include <gk/Hex.h>

namespace gk {

namespace {

constexpr int SIDEBAR_WIDTH = 20;
// Board view columns: everything left of the sidebar and its one-column gap.
constexpr int BOARD_MARGIN = SIDEBAR_WIDTH + 1;

// These two count from 1 into PAIRS below: 7 is black on white and 13 is black on red, so
// reordering that table means changing them too.
constexpr short PAIR_CLOSED = 7;
constexpr short PAIR_BORDER = 13;

// A background of -1 is the terminal's own, which curses accepts once use_default_colors has been
// called.
struct PairColors {
    short foreground;
    short background;
};

// Colour pairs 1 to 18, in pair order.
constexpr PairColors PAIRS[] = {
    {COLOR_WHITE, -1},         {COLOR_BLUE, -1},          {COLOR_CYAN, -1},
    {COLOR_GREEN, -1},         {COLOR_MAGENTA, -1},       {COLOR_RED, -1},
    {COLOR_BLACK, COLOR_WHITE}, {COLOR_BLUE, COLOR_WHITE}, {COLOR_CYAN, COLOR_WHITE},
    {COLOR_GREEN, COLOR_WHITE}, {COLOR_MAGENTA, COLOR_WHITE}, {COLOR_RED, COLOR_WHITE},
    {COLOR_BLACK, COLOR_RED},   {COLOR_BLUE, COLOR_RED},   {COLOR_CYAN, COLOR_RED},
    {COLOR_GREEN, COLOR_RED},   {COLOR_MAGENTA, COLOR_RED}, {COLOR_WHITE, COLOR_RED},
};

// Colour pair of an opened square's number; 0 outside 1..8.
int number_pair(int number) {
    // Indexed by the number: 1 to 4 give blue, cyan, green and magenta, 5 to 7 share red, and 8
    // shares magenta with 4.
    static constexpr int BY_NUMBER[] = {0, 2, 3, 4, 5, 6, 6, 6, 5};
    return number >= 1 && number <= 8 ? BY_NUMBER[number] : 0;
}

// Comparing with zero also works left of and above the origin, where % gives negative remainders:
// -16 is on a border, -15 leaves -15 and is not.
bool on_chunk_border(int global) { return global % CHUNK_SIZE == 0; }

}  // namespace

void init_curses() {
    // Has to come before initscr, so that curses takes up the user's character encoding and can
    // draw the wide box characters.
    setlocale(LC_ALL, "");
    initscr();
    // Seeds the rand call that picks colours for new players' cursors.
    srand(static_cast<unsigned>(time(nullptr)));
    if (has_colors()) {
        start_color();
        use_default_colors();
        short pair = 1;
        for (const PairColors& colors : PAIRS) {
            init_pair(pair++, colors.foreground, colors.background);
        }
    }
    noecho();
    cbreak();
    // Makes arrow keys arrive as single KEY_ codes rather than as escape sequences.
    keypad(stdscr, TRUE);
    // With this getch returns ERR when no key is queued, which is what ends the loop in
    // handle_input.
    nodelay(stdscr, TRUE);
    curs_set(0);
}

Gui::Gui(boost::asio::io_service& io, SquareSource& source)
    : main(0, 0, COLS - BOARD_MARGIN, LINES),
      sidebar(COLS - SIDEBAR_WIDTH, 0, SIDEBAR_WIDTH, LINES),
      squareSource(source),
      in(io) {
    // A duplicate, so that closing the descriptor never closes the one
    // curses reads. Without a usable standard input the first wait fails
    // and ends the input at once.
    const int fd = ::dup(0);
    if (fd >= 0) {
        boost::system::error_code error;
        in.assign(fd, error);
        // A failed assign leaves the duplicate owned by this code, so it has to be closed here.
        if (error) {
            ::close(fd);
        }
    }
    // Sets width and height, from which the centring on the next line works out the cursor's
    // place.
    handle_resize();
    center_cursor(0, 0);
    wait_for_input();
}

Gui::~Gui() = default;

// --- Input -----------------------------------------------------------------

void Gui::wait_for_input() {
    // The handler may run after this object is gone, so it checks this token before it touches any
    // member.
    std::weak_ptr<char> guard = alive;
    // Null buffers make this a wait for readiness that consumes nothing, so the bytes are still
    // there for curses to read.
    in.async_read_some(boost::asio::null_buffers(),
                       [this, guard](const boost::system::error_code& error, std::size_t) {
                           if (guard.expired() || error == boost::asio::error::operation_aborted) {
                               return;
                           }
                           input_ready(error);
                       });
}

void Gui::input_ready(const boost::system::error_code& error) {
    // A failed wait fails again at once when re-armed: stop instead.
    if (error) {
        end_input();
        return;
    }
    draw();
}

// One round of the loop. Keys are handled first so the repaint shows their effect, and the end of
// input is tested only after that, so the last keys typed before a hangup still count.
void Gui::draw() {
    handle_input();
    draw_board();
    draw_sidebar();
    if (input_at_end()) {
        end_input();
        return;
    }
    wait_for_input();
}

// Standard input has hung up or reads as end of file, and every key that
// came before has been handled: waiting again would return at once forever.
bool Gui::input_at_end() {
    if (!in.is_open()) {
        return true;
    }
    // A zero timeout makes this a glance that never blocks; no event, or a failed poll, is taken
    // as input still open.
    pollfd query{in.native_handle(), POLLIN, 0};
    if (::poll(&query, 1, 0) <= 0) {
        return false;
    }
    if (query.revents & (POLLERR | POLLNVAL)) {
        return true;
    }
    int pending = 0;
    const bool counted = ::ioctl(query.fd, FIONREAD, &pending) == 0;
    // After a hangup, bytes still unread keep the input alive for another round; if they can't be
    // counted, the input is taken as ended.
    if (query.revents & POLLHUP) {
        return !(counted && pending > 0);
    }
    // Readable with nothing to read is end of file.
    return counted && pending == 0;
}

void Gui::end_input() {
    if (input_ended) {
        return;
    }
    // Set before the signal, so a slot that leads back here returns early and doesn't raise the
    // exit again.
    input_ended = true;
    // Last statement: a slot may end the program from here.
    ev_exit();
}

bool Gui::handle_input() {
    // Takes all the keys curses has ready, since one wakeup may stand for several of them.
    for (int key = getch(); key != ERR; key = getch()) {
        switch (key) {
        case ' ':
            ev_square_open(global_x(), global_y());
            break;
        case 'f':
            ev_square_flag(global_x(), global_y());
            break;
        case '0':
            center_cursor(0, 0);
            break;
        case 'c':
            center_cursor();
            break;
        case 'b':
            border_enabled = !border_enabled;
            break;
        case 'p':
            save_png();
            break;
        case 'q':
            ev_exit();
            break;
        case KEY_DOWN:
            // Inside the view only the cursor moves. At the edge it keeps its screen place and the
            // view shifts by 10 squares, so the global position changes by 10 in one step; the
            // other arrows work alike.
            if (cursor_y < height - 1) {
                ++cursor_y;
            } else {
                board_offset_y += 10;
            }
            ev_cursor_move(global_x(), global_y());
            break;
        case KEY_UP:
            if (cursor_y > 0) {
                --cursor_y;
            } else {
                board_offset_y -= 10;
            }
            ev_cursor_move(global_x(), global_y());
            break;
        case KEY_LEFT:
            if (cursor_x > 0) {
                --cursor_x;
            } else {
                board_offset_x -= 10;
            }
            ev_cursor_move(global_x(), global_y());
            break;
        case KEY_RIGHT:
            BOOST_LOG_TRIVIAL(info) << width / 3 - 1 << ", " << cursor_x;
            // A square takes three columns, so a board 59 columns wide holds 19 whole squares and
            // the cursor stops at 18.
            if (cursor_x < width / 3 - 1) {
                ++cursor_x;
            } else {
                board_offset_x += 10;
            }
            ev_cursor_move(global_x(), global_y());
            break;
        case KEY_RESIZE:
            handle_resize();
            break;
        default:
            ev_other_key(key);
            break;
        }
    }
    return false;
}

void Gui::save_png() { ev_save_image(); }

// --- Geometry --------------------------------------------------------------

void Gui::handle_resize() {
    // Without a terminal on standard input the size curses found stays.
    winsize size{};
    // Asks the terminal directly, and a size of zero in either direction is ignored as unknown.
    if (::ioctl(0, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        COLS = size.ws_col;
        LINES = size.ws_row;
    }
    resize_term(LINES, COLS);
    // After the resize, so the whole new screen is wiped, the column between
    // the windows included (no window ever repaints it).
    clear();
    // On an 80 by 24 terminal with a two-line footer the board gets 59 columns and 22 rows, column
    // 59 stays blank, and the sidebar starts at column 60.
    width = COLS - BOARD_MARGIN;
    height = LINES - footer_lines_;
    main.resize(0, 0, COLS - BOARD_MARGIN, LINES - footer_lines_);
    sidebar.resize(COLS - SIDEBAR_WIDTH, 0, SIDEBAR_WIDTH, LINES);
    if (footer_lines_ > 0) footer_.resize(0, LINES - footer_lines_, COLS - BOARD_MARGIN, footer_lines_);
    // Keeps the global position and works out a new offset, so the same square is in the middle of
    // the resized view.
    center_cursor();
    // This paints the blank standard screen over everything, so the sidebar and footer must be
    // drawn after it. The board isn't drawn here: draw and set_footer_lines do that once this
    // returns.
    refresh();
    draw_sidebar();
    if (footer_lines_ > 0) draw_footer();
}

void Gui::set_footer_lines(int lines) {
    footer_lines_ = std::max(0, lines);
    // Has to match footer_lines_ before handle_resize runs, because draw_footer reads one entry
    // for each line. Lines that remain keep their text, and new ones start empty.
    footer_text_.resize(footer_lines_);
    if (footer_lines_ == 0) footer_.remove();
    handle_resize();
    draw_board();
}

void Gui::set_footer_text(int line, const std::wstring& text) {
    // A line outside the current footer is ignored, so text has to be set after the footer has
    // been given its lines.
    if (line < 0 || line >= footer_lines_) return;
    footer_text_[line] = text;
    draw_footer();
}

void Gui::draw_footer() {
    footer_ << Erase;
    // On a terminal narrower than the sidebar the width is negative, and converted unclamped it
    // would become a huge count. Longer text is cut at this many characters.
    const std::size_t columns = static_cast<std::size_t>(std::max(0, width));
    for (int line = 0; line < footer_lines_; ++line) {
        footer_ << Move(0, line);
        waddnwstr(footer_, footer_text_[line].c_str(), static_cast<int>(std::min(columns, footer_text_[line].size())));
    }
    footer_ << Refresh;
}

void Gui::go_to(int gx, int gy) {
    center_cursor(gx, gy);
    draw_board();
    draw_sidebar();
}

// An empty list takes the overlay away, as draw_board then paints the squares with nothing on top.
void Gui::set_overlay(const std::vector<std::wstring>& lines) {
    overlay_ = lines;
    draw_board();
}

void Gui::draw_overlay() {
    std::size_t inner = 0;
    for (const std::wstring& line : overlay_) inner = std::max(inner, line.size());
    // Four columns go to the bars and the blanks beside them, and two rows to the top and bottom
    // rules. Lines of 10 and 6 characters make a box of 14 by 4, which in a 59 by 22 view starts
    // at column 22, row 9.
    const int box_width = static_cast<int>(inner) + 4;
    const int box_height = static_cast<int>(overlay_.size()) + 2;
    const int left = std::max(0, (width - box_width) / 2);
    // Clamped to zero, so a box larger than the view starts at its top left corner rather than off
    // screen.
    const int top = std::max(0, (height - box_height) / 2);
    const std::wstring rule(inner + 2, L'─');
    main << Move(left, top) << (L"┌" + rule + L"┐");
    for (std::size_t i = 0; i < overlay_.size(); ++i) {
        std::wstring padded = overlay_[i];
        // Pads each line to the longest one so that the right-hand bars line up.
        padded.resize(inner, L' ');
        main << Move(left, top + 1 + static_cast<int>(i)) << (L"│ " + padded + L" │");
    }
    main << Move(left, top + box_height - 1) << (L"└" + rule + L"┘");
}

// Puts the given global square in the middle of the view. Squares are three columns wide, so half
// the view is width / 6: for (0, 0) in a 59 by 24 view the cursor is at (9, 12) and the offset
// becomes (-9, -12).
void Gui::center_cursor(int gx, int gy) {
    cursor_x = width / 6;
    cursor_y = height / 2;
    board_offset_x = gx - cursor_x;
    board_offset_y = gy - cursor_y;
    ev_cursor_move(gx, gy);
}

// Both arguments are evaluated before the call changes the cursor or the offset, so the position
// passed on is the current one.
void Gui::center_cursor() { center_cursor(global_x(), global_y()); }

int Gui::global_x() { return board_offset_x + cursor_x; }
int Gui::global_y() { return board_offset_y + cursor_y; }
// The factor is 1/16, exact in binary. Flooring sends -1 to chunk -1, where integer division would
// give 0.
int Gui::chunk_x() { return static_cast<int>(std::floor(global_x() * 0.0625)); }
int Gui::chunk_y() { return static_cast<int>(std::floor(global_y() * 0.0625)); }

// Takes view squares, and adds the offset because chunk borders lie at fixed global positions.
bool Gui::chunk_border(int x, int y) {
    return border_enabled && (on_chunk_border(board_offset_x + x) || on_chunk_border(board_offset_y + y));
}

Square& Gui::get(int x, int y) const {
    return squareSource.get(Coordinates(board_offset_x + x, board_offset_y + y));
}

// --- Board view ------------------------------------------------------------

void Gui::draw_board() {
    main << Erase;
    for (int y = 0; y < y_viewable(); ++y) {
        for (int x = 0; x < x_viewable(); ++x) {
            main << Move(3 * x + 1, y);
            Square& square = get(x, y);
            if (square.state == OPENED) {
                draw_open_square(x, y, square);
            } else if (square.state == FLAGGED) {
                draw_flag_square(x, y, square);
            } else {
                draw_closed_square(x, y);
            }
        }
    }
    // Later layers cover earlier ones: squares, other players' brackets, the user's own brackets,
    // then the overlay. Nothing reaches the terminal before the refresh.
    draw_cursors();
    draw_user_cursor();
    if (!overlay_.empty()) draw_overlay();
    main << Refresh;
}

void Gui::draw_open_square(int x, int y, Square& square) {
    // A mine fills just the middle column; the erase in draw_board has already blanked the two
    // beside it.
    if (square.is_mine) {
        main << Move(3 * x + 1, y) << L"*";
        return;
    }
    // The border colour takes precedence, so a number on a chunk's first row or column loses its
    // own colour while borders are on.
    const int pair = chunk_border(x, y) ? PAIR_BORDER : number_pair(square.number);
    main << Move(3 * x, y) << AttrOn(COLOR_PAIR(pair));
    if (square.number == 0) {
        main << L"   ";
    } else {
        main << L" " << static_cast<int>(square.number) << L" ";
    }
    main << AttrOff(COLOR_PAIR(pair));
}

void Gui::draw_flag_square(int x, int y, Square&) {
    const int pair = chunk_border(x, y) ? PAIR_BORDER : 0;
    main << Move(3 * x, y) << AttrOn(COLOR_PAIR(pair)) << L" # " << AttrOff(COLOR_PAIR(pair));
}

// Closed squares keep their colour on chunk borders too, so borders show only on opened and
// flagged squares.
void Gui::draw_closed_square(int x, int y) {
    main << Move(3 * x, y) << AttrOn(COLOR_PAIR(PAIR_CLOSED)) << L"   " << AttrOff(COLOR_PAIR(PAIR_CLOSED));
}

void Gui::draw_cursors() {
    for (const auto& entry : cursors) {
        const CursorColor& cursor = entry.second;
        // From global to view squares: with the offset at -9, a player at x = 3 is in view square
        // 12, and the brackets go to columns 36 and 38, leaving the square's middle visible.
        const int dx = cursor.x - board_offset_x;
        const int dy = cursor.y - board_offset_y;
        if (dx < 0 || dx >= x_viewable() || dy < 0 || dy >= y_viewable()) {
            continue;
        }
        wattron(main, COLOR_PAIR(cursor.color));
        if (wmove(main, dy, 3 * dx) != ERR) {
            waddwstr(main, L"[");
        }
        if (wmove(main, dy, 3 * dx + 2) != ERR) {
            waddwstr(main, L"]");
        }
        wattroff(main, COLOR_PAIR(cursor.color));
    }
}

// The user's brackets go last so they cover anyone else's on that square.
// A view too narrow for the cursor's column shows no brackets.
void Gui::draw_user_cursor() {
    if (cursor_x < 0 || cursor_x >= x_viewable() || cursor_y < 0 || cursor_y >= y_viewable()) {
        return;
    }
    if (wmove(main, cursor_y, 3 * cursor_x) != ERR) {
        waddwstr(main, L"[");
    }
    if (wmove(main, cursor_y, 3 * cursor_x + 2) != ERR) {
        waddwstr(main, L"]");
    }
}

// --- Sidebar ---------------------------------------------------------------

void Gui::close_sidebar_line() {
    // Read after the text has been written, so the bar lands on the line where that text ended,
    // however wide it came out.
    const int line = sidebar.gety();
    sidebar << Move(SIDEBAR_WIDTH - 1, line) << L"│" << Move(0, line + 1);
}

void Gui::draw_sidebar() {
    sidebar << Erase;
    // Each string is exactly 20 columns, the window's width, so the output wraps to the next line
    // by itself. The newline after a box therefore leaves a blank line.
    sidebar << L"   GRIDLARKSOMNIA   "
            << L"        HELP        "
            << L"┌──────────────────┐"
            << L"│     F - Flag     │"
            << L"│     Q - Quit     │"
            << L"│     C - Center   │"
            << L"│  B - Show border │"
            << L"│ 0 - Go to (0, 0) │"
            << L"│ Space - Open SQR │"
            << L"└──────────────────┘\n";

    sidebar << L"┌──────────────────┐"
            << L"│      CLIENTS     │"
            << L"│                  │";
    for (const auto& entry : cursors) {
        const CursorColor& cursor = entry.second;
        // The dot is one or two cells wide depending on the terminal, so the
        // bar is put in the last column rather than after counted blanks.
        sidebar << L"│ " << AttrOn(COLOR_PAIR(cursor.color)) << L"⚫ " << AttrOff(COLOR_PAIR(cursor.color))
                << utils::int_to_hex(entry.first);
        close_sidebar_line();
        sidebar << L"│   (" << cursor.x << L", " << cursor.y << L")";
        close_sidebar_line();
    }
    sidebar << L"└──────────────────┘\n";

    sidebar << L"┌──────────────────┐"
            << L"│     INFOSTATS    │"
            << L"│                  │";
    sidebar << L"│ Chn: " << chunk_x() << L", " << chunk_y();
    close_sidebar_line();
    sidebar << L"│ Pos: " << global_x() << L", " << global_y();
    close_sidebar_line();
    sidebar << L"└──────────────────┘\n";
    sidebar << Refresh;
}

// --- Other players ---------------------------------------------------------

void Gui::new_player_handler(const message::Player& player) {
    BOOST_LOG_TRIVIAL(info) << "Adding cursor for new player with ID " << player.id();
    // Picks a pair from 2 to 7. An id that is already listed has its position and colour replaced.
    cursors[player.id()] = CursorColor{player.x(), player.y(), rand() % 6 + 2};
    draw_board();
    draw_sidebar();
}

void Gui::cursor_move_handler(const message::CursorMove& move) {
    BOOST_LOG_TRIVIAL(info) << "Moving cursor for " << move.id();
    auto found = cursors.find(move.id());
    if (found == cursors.end()) {
        // A move may name an id not listed yet. It is added with pair 0, the default colours, so
        // the cursor still shows.
        found = cursors.emplace(move.id(), CursorColor{0, 0, 0}).first;
    }
    found->second.x = move.x();
    found->second.y = move.y();
    draw_board();
    draw_sidebar();
}

void Gui::player_quit_handler(const message::Player& player) {
    cursors.erase(player.id());
    draw_board();
    draw_sidebar();
}

}  // namespace gk
