#ifndef GK_CURSESSTREAMBUF_H
#define GK_CURSESSTREAMBUF_H

#include <streambuf>

#include <gk/Curses.h>

namespace gk {

// A wide stream buffer that puts every character straight on a curses
// window. It has no put area, so each character reaches the window when it
// is written and output interleaves with direct curses calls in program
// order. Characters that do not fit (past the last cell of the window) or
// that are written while there is no window are dropped; the buffer never
// reports failure, so one clipped line cannot silence the stream for good.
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
        if (win != nullptr) {
            waddnwstr(win, &c, 1);
        }
        return ch;
    }

    std::streamsize xsputn(const wchar_t* text, std::streamsize count) override {
        if (win != nullptr && count > 0) {
            waddnwstr(win, text, static_cast<int>(count));
        }
        return count;
    }

    WINDOW* win;
};

}  // namespace gk

#endif
