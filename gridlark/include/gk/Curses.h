#ifndef GK_CURSES_H
#define GK_CURSES_H

// The one place that includes curses. Wide-character functions are wanted,
// and the pseudo-function macros (erase(), clear(), timeout(), ...) are
// switched off so they cannot clash with library members of the same names;
// ncurses provides each of them as a real function as well.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#ifndef NCURSES_NOMACROS
#define NCURSES_NOMACROS 1
#endif
#include <curses.h>

#endif
