#ifndef GK_ERRORS_ERROR_H
#define GK_ERRORS_ERROR_H

// The one way our own code reports a failure that someone must be told of:
// an exception of this hierarchy whose what() is a whole message for the
// person who asked (the player, whoever started the program), saying what
// failed and why. Whoever can tell that person catches it; nobody else
// needs to.
//
// Expected outcomes that are no failure (a chunk not stored, an action
// refused by the rules, a frame not complete yet) are return values.

#include <stdexcept>

namespace gk {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command line that cannot be run; the program shows the message after
// its own name and exits with status 2.
class UsageError : public Error {
public:
    using Error::Error;
};

// A world store, a save file or a world address that cannot be used.
class StoreError : public Error {
public:
    using Error::Error;
};

}  // namespace gk

#endif
