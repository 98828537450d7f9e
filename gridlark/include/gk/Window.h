#ifndef GK_WINDOW_H
#define GK_WINDOW_H

#include <functional>

#include <boost/noncopyable.hpp>

#include <gk/Curses.h>
#include <gk/CursesStream.h>

namespace gk {

// A curses window that owns its WINDOW and writes through CursesStream.
// A window with no columns or no lines, or one that does not fit on the
// screen, has no curses window behind it: writes to it are dropped and
// curses calls on it fail harmlessly.
class Window : public CursesStream, virtual private boost::noncopyable {
public:
    using RefreshFn = std::function<void(Window&)>;

    Window() = default;
    // Takes ownership of an existing curses window.
    explicit Window(WINDOW* window) : CursesStream(window) {}
    Window(int x, int y, int columns, int lines) : CursesStream(create(x, y, columns, lines)) {}
    virtual ~Window() { remove(); }

    // Moves and resizes the window; runs refresh_fn afterwards when set.
    void resize(int x, int y, int columns, int lines) {
        remove();
        set_window(create(x, y, columns, lines));
        if (refresh_fn) {
            refresh_fn(*this);
        }
    }

    // Deletes the curses window; the object stays usable and draws nothing.
    void remove() {
        if (window() != nullptr) {
            delwin(window());
            set_window(nullptr);
        }
    }

    void setscroll(bool enabled) { scrollok(window(), enabled); }

    int getx() const { return getcurx(window()); }
    int gety() const { return getcury(window()); }

    RefreshFn refresh_fn;

private:
    static WINDOW* create(int x, int y, int columns, int lines) {
        // newwin reads 0 as "up to the screen's edge"; an empty window is none.
        if (columns <= 0 || lines <= 0 || x < 0 || y < 0) {
            return nullptr;
        }
        return newwin(lines, columns, y, x);
    }
};

}  // namespace gk

#endif
