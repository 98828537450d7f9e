#ifndef GK_SERVER_SESSIONSBYID_H
#define GK_SERVER_SESSIONSBYID_H

#include <memory>
#include <unordered_map>

namespace gk::server {

class PlayerSession;

// The server's connections by player id: looked up for every flush of
// every tick, so hashed; nothing depends on their order.
using SessionsById = std::unordered_map<int, std::shared_ptr<PlayerSession>>;

}  // namespace gk::server

#endif
