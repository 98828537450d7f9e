#ifndef GK_WORLD_STOREERROR_H
#define GK_WORLD_STOREERROR_H

#include <stdexcept>

namespace gk::server {

// A world store that cannot be used, with a message for the person who
// started the server.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace gk::server

#endif
