#ifndef GK_CURSESSTREAM_H
#define GK_CURSESSTREAM_H

#include <locale>
#include <ostream>

#include <gk/Curses.h>
#include <gk/CursesStreamBuf.h>
#include <gk/Vec.h>

namespace gk {

// A wide output stream onto one curses window. Narrow text is widened
// through the stream's locale; numbers always use the classic format, so
// they print as plain decimal whatever the global locale groups them by.
class CursesStream : private CursesStreamBuf, public std::wostream {
public:
    using Manipulator = CursesStream& (*)(CursesStream&);

    explicit CursesStream(WINDOW* window = nullptr)
        : CursesStreamBuf(window), std::wostream(static_cast<CursesStreamBuf*>(this)) {
        std::wostream::imbue(std::locale(std::wostream::getloc(), std::locale::classic(), std::locale::numeric));
    }

    operator WINDOW*() const { return win; }

    template <typename T>
    CursesStream& operator<<(const T& value) {
        static_cast<std::wostream&>(*this) << value;
        return *this;
    }

    CursesStream& operator<<(Manipulator manipulator) { return manipulator(*this); }

protected:
    WINDOW* window() const { return win; }
    void set_window(WINDOW* window) { win = window; }
};

// Manipulators: each acts on the stream's window at its place in the output.

inline CursesStream& Erase(CursesStream& stream) {
    werase(stream);
    return stream;
}

inline CursesStream& Refresh(CursesStream& stream) {
    wrefresh(stream);
    return stream;
}

// Moves the window's cursor to line pos.y, column pos.x.
struct Move {
    Vec pos;
    explicit Move(Vec p) : pos(p) {}
    Move(int32_t x, int32_t y) : pos(x, y) {}
};

struct AttrOn {
    chtype attrs;
    explicit AttrOn(chtype a) : attrs(a) {}
};

struct AttrOff {
    chtype attrs;
    explicit AttrOff(chtype a) : attrs(a) {}
};

inline CursesStream& operator<<(CursesStream& stream, const Move& move) {
    wmove(stream, move.pos.y, move.pos.x);
    return stream;
}

inline CursesStream& operator<<(CursesStream& stream, const AttrOn& on) {
    wattron(stream, static_cast<int>(on.attrs));
    return stream;
}

inline CursesStream& operator<<(CursesStream& stream, const AttrOff& off) {
    wattroff(stream, static_cast<int>(off.attrs));
    return stream;
}

}  // namespace gk

#endif
