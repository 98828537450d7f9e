#ifndef GK_SERVER_CHUNKAUDIENCES_H
#define GK_SERVER_CHUNKAUDIENCES_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gk/Utils.h>
#include <gk/server/SendQueue.h>
#include <gk/world/LoopThread.h>
#include <gk/world/World.h>

namespace gk::server {

class PlayerSession;

// Who is kept up to date on which chunk, beside PlayerRelay (who sees which
// players). Every chunk a player was sent has an audience: the sessions
// holding it and what they were shown. A change reaches exactly those: the
// first change of a tick at once, the later ones as one at the tick's end;
// a change they cannot see (mines cleared under closed squares) is not sent
// at all, since even its arrival would tell them something. A holder that is
// behind or over its chunk allowance (ReceiverNews) gets the change later,
// by coordinates: once, in the chunk's newest form, as its allowance lets. A session holds
// at most `max_held` chunks and forgets the one it got first. The world
// watches exactly the chunks that have an audience.
//
// Called on the event loop's thread only.
class ChunkAudiences {
public:
    using Clock = std::chrono::steady_clock;

    // `want_tick` asks the server for a tick (it calls tick() then).
    ChunkAudiences(World& world, std::size_t max_held, std::function<void()> want_tick);

    // Sends chunk c to the session as it is now; the session holds it from
    // then on. The holders it has already go by the tick's rule.
    void deliver(PlayerSession& session, const Coordinates& c, const std::string& visible);
    // Chunk c changed in the world.
    void publish_change(const Coordinates& c, const std::string& visible);
    // The session acted on chunk c. Until the world has done the action,
    // changes of c wait for it (the answer will carry them).
    void expect_answer(PlayerSession& session, const Coordinates& c);
    // The world has done the session's action on chunk c (whatever came of
    // it): the session is sent c's newest form at once, unless it has it
    // already, even when the other holders see it only at the tick's end
    // or their allowance lets them. The answer follows the action, not the
    // chunk's next change, which may be another player's change made while
    // the action waited in the world.
    void answered(PlayerSession& session, const Coordinates& c);
    // The session holds nothing any more (it closed).
    void forget(PlayerSession& session);
    // Everything is forgotten (the server stops).
    void clear();

    // The tick's end: chunks that changed again within it go out now, and
    // updates that waited for their holders' allowances as these let them.
    // True while there is more for a next tick.
    bool tick();

    // True when some player holds chunk c and it shows them something
    // other than closed squares.
    bool shows_something(const Coordinates& c) const;

    // The sessions holding chunk c, or nullptr when nobody holds it.
    const std::vector<PlayerSession*>* holders(const Coordinates& c) const {
        const auto it = audiences_.find(c);
        return it == audiences_.end() ? nullptr : &it->second.holders;
    }

    // Chunks some player is kept up to date on.
    std::size_t size() const { return audiences_.size(); }

private:
    // A chunk's change within a tick it was sent in already, which goes out
    // at the tick's end.
    struct Waiting {
        std::string latest;
        // Holders that were sent `latest` already, as the answer to their
        // own action; and those sent a form of this tick that the chunk
        // has left since, who need its form at the tick's end even when
        // that is `shown` again.
        std::vector<PlayerSession*> have_latest;
        std::vector<PlayerSession*> have_older;
    };
    struct Audience {
        std::vector<PlayerSession*> holders;
        std::string shown;
        // `shown` as a CHUNK_BYTES frame, while some send queue still holds
        // it: new holders share it, and a chunk nobody is being sent keeps
        // no second copy of its bytes.
        std::weak_ptr<const std::string> frame;
        bool sent_this_tick = false;
        // Apart, since few chunks change twice within a tick and an
        // audience is kept for every chunk a player holds.
        std::unique_ptr<Waiting> waiting;
    };
    // The chunks one session holds, in the order it got them: order from
    // `oldest` on (a vector, not a deque, whose empty blocks alone cost
    // more than most players hold).
    struct Held {
        std::unordered_set<Coordinates, utils::SpreadCoordinatesHash> chunks;
        std::vector<Coordinates> order;
        std::size_t oldest = 0;
        std::size_t size() const { return order.size() - oldest; }
        Coordinates take_oldest() {
            const Coordinates c = order[oldest++];
            // The taken half goes once it is the larger.
            if (oldest >= 64 && 2 * oldest >= order.size()) {
                order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(oldest));
                oldest = 0;
            }
            return c;
        }
    };

    Audience& audience_of(const Coordinates& c);
    void hold(PlayerSession& session, const Coordinates& c);
    void release(PlayerSession& session, const Coordinates& c);
    // Sends `shown` to the holders, but those in have_it, who have it already.
    void send_to_holders(const Coordinates& c, Audience& audience, const std::vector<PlayerSession*>& have_it = {});
    // Sends a holder the chunk's update now if its allowance has room and
    // it reads what it is sent; otherwise the update waits in its news.
    void offer(PlayerSession& holder, const Coordinates& c, const SendQueue::Shared& frame, Clock::time_point now);
    void send_deferred();
    static SendQueue::Shared chunk_frame(const Coordinates& c, const std::string& visible);
    // `shown` as a frame: the one still queued somewhere, or a new one.
    static SendQueue::Shared shown_frame(const Coordinates& c, Audience& audience);

    World& world_;
    const std::size_t max_held_;
    std::function<void()> want_tick_;
    std::unordered_map<Coordinates, Audience, utils::SpreadCoordinatesHash> audiences_;
    // By session id.
    std::unordered_map<int, Held> held_;
    // Chunks sent this tick or waiting for its end.
    std::vector<Coordinates> ticked_;
    // Sessions with chunk updates waiting in their news.
    std::vector<PlayerSession*> deferred_;
    LoopThread loop_;
};

}  // namespace gk::server

#endif
