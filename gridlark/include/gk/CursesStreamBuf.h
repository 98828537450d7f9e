#ifndef GK_CURSESSTREAMBUF_H
#define GK_CURSESSTREAMBUF_H

#include <streambuf>

#include <gk/Curses.h>

namespace gk {

// A wide stream buffer that puts every character straight on a curses
// window. It has no put area, so each character reaches the window when it
// is written and output interleaves with direct curses calls in program
// order. Characters that do not fit are dropped: once a write fails at the
// end of the window, later writes are dropped until the window's cursor
// moves, instead of piling up on its last cell. The buffer never reports
// failure, so one clipped line cannot silence the stream for good.
class CursesStreamBuf : public std::wstreambuf {
public:
    explicit CursesStreamBuf(WINDOW* window = nullptr) : win(window) {}
    CursesStreamBuf(const CursesStreamBuf&) = delete;
    CursesStreamBuf& operator=(const CursesStreamBuf&) = delete;

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        const wchar_t c = traits_type::to_char_type(ch);
        put(&c, 1);
        return ch;
    }

    std::streamsize xsputn(const wchar_t* text, std::streamsize count) override {
        if (count > 0) {
            put(text, static_cast<int>(count));
        }
        return count;
    }

    WINDOW* win;

private:
    void put(const wchar_t* text, int count) {
        if (win == nullptr) {
            return;
        }
        const int y = getcury(win);
        const int x = getcurx(win);
        if (stuck && y == stuck_y && x == stuck_x) {
            return;
        }
        stuck = waddnwstr(win, text, count) == ERR;
        stuck_y = getcury(win);
        stuck_x = getcurx(win);
    }

    // Where the last write failed; the window's cursor has stayed there.
    bool stuck = false;
    int stuck_y = 0;
    int stuck_x = 0;
};

}  // namespace gk

#endif
