#include <gk/server/PlayerRelay.h>

#include <algorithm>
#include <set>

#include <gk/wire/Framing.h>
#include "PlayerSession.h"

namespace gk::server {

using gk::message::MessageWrapper;

namespace {

// Floor division for any sign.
std::int32_t floor_div(std::int64_t a, std::int64_t b) { return std::int32_t(a >= 0 ? a / b : -((-a + b - 1) / b)); }

MessageWrapper player_message(MessageWrapper::Type type, int id, int x, int y) {
    MessageWrapper msg;
    msg.set_type(type);
    gk::message::Player* player = type == MessageWrapper::PLAYER_JOIN ? msg.mutable_playerjoin() : msg.mutable_playerquit();
    player->set_id(id);
    player->set_x(x);
    player->set_y(y);
    return msg;
}

}  // namespace

struct PlayerRelay::Player {
    int id = 0;
    int x = 0;
    int y = 0;
    Cell cell{0, 0};
    std::size_t slot = 0;
    PlayerSession* session = nullptr;  // null: a player of another server
    bool announced = false;
    // Announced in this tick, at (announced_x, announced_y): those who
    // were told of it there already (a WELCOME) need not hear it again.
    bool fresh = false;
    int announced_x = 0;
    int announced_y = 0;
    bool moved_listed = false;
    bool relocated_listed = false;
    bool touched = false;
    // Local players: what they may see, and what they saw at the start of
    // the tick when their reach changed during it.
    Reach reach{0, 0, -1, -1};
    Reach old_reach{0, 0, -1, -1};
    // Local players: the slots of the players they were told of.
    std::vector<std::uint64_t> known;
    // PLAYER_JOIN at the current position, made when first needed.
    SendQueue::Shared join_frame;
};

PlayerRelay::PlayerRelay(int view_radius_chunks) : view_radius_(view_radius_chunks) {}

PlayerRelay::~PlayerRelay() = default;

PlayerRelay::Cell PlayerRelay::cell_of(int x, int y) {
    return Cell{floor_div(x, CHUNK_SIZE * CELL_CHUNKS), floor_div(y, CHUNK_SIZE * CELL_CHUNKS)};
}

PlayerRelay::Reach PlayerRelay::reach_of(int x, int y) const {
    const std::int64_t cx = floor_div(x, CHUNK_SIZE), cy = floor_div(y, CHUNK_SIZE);
    return Reach{floor_div(cx - view_radius_, CELL_CHUNKS), floor_div(cy - view_radius_, CELL_CHUNKS),
                 floor_div(cx + view_radius_, CELL_CHUNKS), floor_div(cy + view_radius_, CELL_CHUNKS)};
}

PlayerRelay::Player* PlayerRelay::find(int id) const {
    auto it = players_.find(id);
    return it == players_.end() ? nullptr : it->second.get();
}

bool PlayerRelay::knows(const Player& viewer, std::size_t slot) {
    const std::size_t word = slot / 64;
    return word < viewer.known.size() && (viewer.known[word] >> (slot % 64)) & 1U;
}

void PlayerRelay::learn(Player& viewer, std::size_t slot) {
    const std::size_t word = slot / 64;
    if (word >= viewer.known.size()) viewer.known.resize(word + 1, 0);
    viewer.known[word] |= std::uint64_t(1) << (slot % 64);
}

PlayerRelay::Player& PlayerRelay::add(int id, int x, int y, PlayerSession* session, bool announced) {
    // A player of another server under a local player's id (a shared world
    // that lost its id counter) gives way: one entry per id, so that no
    // cell keeps a player that is gone.
    remove(id);
    auto owned = std::make_unique<Player>();
    Player& p = *owned;
    p.id = id;
    p.x = x;
    p.y = y;
    p.cell = cell_of(x, y);
    p.session = session;
    p.announced = announced;
    if (free_slots_.empty()) {
        p.slot = slots_.size();
        slots_.push_back(&p);
    } else {
        p.slot = free_slots_.back();
        free_slots_.pop_back();
        slots_[p.slot] = &p;
    }
    cells_[p.cell].push_back(&p);
    if (session) {
        p.reach = reach_of(x, y);
        p.old_reach = p.reach;
        locals_.push_back(&p);
        interest_changed_ = true;
    }
    players_[id] = std::move(owned);
    return p;
}

void PlayerRelay::place(Player& p, int x, int y) {
    p.x = x;
    p.y = y;
    p.join_frame.reset();
    const Cell cell = cell_of(x, y);
    if (!(cell == p.cell)) {
        auto& from = cells_[p.cell];
        from.erase(std::remove(from.begin(), from.end(), &p), from.end());
        if (from.empty()) cells_.erase(p.cell);
        p.cell = cell;
        cells_[cell].push_back(&p);
    }
    if (!p.session) return;
    const Reach reach = reach_of(x, y);
    if (reach.x0 == p.reach.x0 && reach.y0 == p.reach.y0) return;
    if (!p.relocated_listed) {
        p.relocated_listed = true;
        p.old_reach = p.reach;
        relocated_.push_back(&p);
    }
    p.reach = reach;
    interest_changed_ = true;
}

std::vector<gk::message::Player> PlayerRelay::join(PlayerSession& session, int x, int y, bool announce) {
    Player& p = add(session.id(), x, y, &session, false);
    std::vector<gk::message::Player> seen;
    for (std::int32_t cy = p.reach.y0; cy <= p.reach.y1; ++cy)
        for (std::int32_t cx = p.reach.x0; cx <= p.reach.x1; ++cx) {
            auto cell = cells_.find(Cell{cx, cy});
            if (cell == cells_.end()) continue;
            for (Player* other : cell->second) {
                if (other == &p || !other->announced) continue;
                gk::message::Player entry;
                entry.set_id(other->id);
                entry.set_x(other->x);
                entry.set_y(other->y);
                seen.push_back(entry);
                learn(p, other->slot);
            }
        }
    if (announce) this->announce(p.id);
    return seen;
}

void PlayerRelay::announce(int id) {
    Player* p = find(id);
    if (!p || p->announced) return;
    p->announced = true;
    p->fresh = true;
    p->announced_x = p->x;
    p->announced_y = p->y;
    if (!p->moved_listed) {
        p->moved_listed = true;
        moved_.push_back(p);
    }
    if (bus_ && p->session) bus_->publish(PlayerEvent{PlayerEvent::Kind::join, p->id, p->x, p->y});
}

bool PlayerRelay::has_player(int id) const { return find(id) != nullptr; }

bool PlayerRelay::announced(int id) const {
    const Player* p = find(id);
    return p && p->announced;
}

void PlayerRelay::move(int id, int x, int y) {
    Player* p = find(id);
    if (!p) return;
    place(*p, x, y);
    if (p->announced && !p->moved_listed) {
        p->moved_listed = true;
        moved_.push_back(p);
    }
}

void PlayerRelay::quit(int id) { remove(id); }

void PlayerRelay::remove(int id) {
    auto it = players_.find(id);
    if (it == players_.end()) return;
    Player& p = *it->second;
    if (p.announced) {
        std::string frame;
        append_frame(frame, player_message(MessageWrapper::PLAYER_QUIT, p.id, p.x, p.y));
        quits_.push_back(Quit{p.slot, std::make_shared<const std::string>(std::move(frame))});
        if (bus_ && p.session) bus_->publish(PlayerEvent{PlayerEvent::Kind::quit, p.id, p.x, p.y});
    } else {
        // Nobody was told of it, so nobody holds its slot.
        free_slots_.push_back(p.slot);
    }
    slots_[p.slot] = nullptr;
    auto& cell = cells_[p.cell];
    cell.erase(std::remove(cell.begin(), cell.end(), &p), cell.end());
    if (cell.empty()) cells_.erase(p.cell);
    auto drop = [&p](std::vector<Player*>& list) { list.erase(std::remove(list.begin(), list.end(), &p), list.end()); };
    drop(moved_);
    drop(relocated_);
    if (p.session) {
        drop(locals_);
        interest_changed_ = true;
    }
    players_.erase(it);
}

void PlayerRelay::heard(const std::vector<PlayerEvent>& events) {
    for (const PlayerEvent& e : events) {
        Player* p = find(e.id);
        if (e.kind == PlayerEvent::Kind::quit) {
            if (p && !p->session) remove(e.id);
            continue;
        }
        if (p && p->session) continue;  // one of ours: not for us to move
        if (!p) {
            Player& added = add(e.id, e.x, e.y, nullptr, true);
            added.fresh = true;
            added.announced_x = e.x;
            added.announced_y = e.y;
            added.moved_listed = true;
            moved_.push_back(&added);
            continue;
        }
        if (p->x == e.x && p->y == e.y) continue;
        move(e.id, e.x, e.y);
    }
}

const SendQueue::Shared& PlayerRelay::join_frame(Player& p) {
    if (!p.join_frame) {
        std::string frame;
        append_frame(frame, player_message(MessageWrapper::PLAYER_JOIN, p.id, p.x, p.y));
        p.join_frame = std::make_shared<const std::string>(std::move(frame));
    }
    return p.join_frame;
}

void PlayerRelay::deliver_arrivals(std::vector<PlayerSession*>& touched) {
    // A local player whose reach grew hears of the players it now reaches,
    // moving or not.
    for (Player* v : relocated_) {
        const Reach& now = v->reach;
        for (std::int32_t cy = now.y0; cy <= now.y1; ++cy)
            for (std::int32_t cx = now.x0; cx <= now.x1; ++cx) {
                if (v->old_reach.contains(Cell{cx, cy})) continue;
                auto cell = cells_.find(Cell{cx, cy});
                if (cell == cells_.end()) continue;
                for (Player* other : cell->second) {
                    if (other == v || !other->announced || knows(*v, other->slot)) continue;
                    const SendQueue::Shared& frame = join_frame(*other);
                    v->session->queue_shared(frame, 0, frame->size());
                    learn(*v, other->slot);
                    if (!v->touched) {
                        v->touched = true;
                        touched.push_back(v->session);
                    }
                }
            }
        v->old_reach = v->reach;
        v->relocated_listed = false;
    }
}

void PlayerRelay::deliver_moves(std::vector<PlayerSession*>& touched) {
    struct Entry {
        Player* player;
        std::size_t begin;
        std::size_t end;
    };
    struct News {
        std::string bytes;
        std::vector<Entry> entries;
    };
    std::unordered_map<Cell, News, CellHash> news;
    for (Player* p : moved_) {
        p->moved_listed = false;
        if (!p->announced) continue;
        News& cell = news[p->cell];
        MessageWrapper msg;
        msg.set_type(MessageWrapper::CURSOR_MOVE);
        msg.mutable_cursormove()->set_x(p->x);
        msg.mutable_cursormove()->set_y(p->y);
        msg.mutable_cursormove()->set_id(p->id);
        const std::size_t begin = cell.bytes.size();
        append_frame(cell.bytes, msg);
        cell.entries.push_back(Entry{p, begin, cell.bytes.size()});
        if (bus_ && p->session) bus_->publish(PlayerEvent{PlayerEvent::Kind::move, p->id, p->x, p->y});
    }

    const std::int32_t span = (view_radius_ + CELL_CHUNKS - 1) / CELL_CHUNKS + 1;
    for (auto& [where, cell_news] : news) {
        const auto shared = std::make_shared<const std::string>(std::move(cell_news.bytes));
        for (std::int32_t cy = where.y - span; cy <= where.y + span; ++cy)
            for (std::int32_t cx = where.x - span; cx <= where.x + span; ++cx) {
                auto viewers = cells_.find(Cell{cx, cy});
                if (viewers == cells_.end()) continue;
                for (Player* v : viewers->second) {
                    if (!v->session || !v->reach.contains(where)) continue;
                    // The shared buffer, cut around the viewer's own move and
                    // around players it has not heard of, who are announced.
                    std::size_t run = 0;
                    bool in_run = false;
                    auto close_run = [&](std::size_t end) {
                        if (in_run) v->session->queue_shared(shared, run, end);
                        in_run = false;
                    };
                    for (const Entry& e : cell_news.entries) {
                        const Player& p = *e.player;
                        const bool told_there = p.fresh && p.x == p.announced_x && p.y == p.announced_y;
                        if (e.player == v || (told_there && knows(*v, p.slot))) {
                            close_run(e.begin);
                        } else if (knows(*v, e.player->slot)) {
                            if (!in_run) run = e.begin;
                            in_run = true;
                        } else {
                            close_run(e.begin);
                            const SendQueue::Shared& frame = join_frame(*e.player);
                            v->session->queue_shared(frame, 0, frame->size());
                            learn(*v, e.player->slot);
                        }
                    }
                    close_run(shared->size());
                    if (!v->touched) {
                        v->touched = true;
                        touched.push_back(v->session);
                    }
                }
            }
    }
}

void PlayerRelay::deliver_quits(std::vector<PlayerSession*>& touched) {
    for (const Quit& q : quits_) {
        for (Player* v : locals_) {
            if (!knows(*v, q.slot)) continue;
            v->session->queue_shared(q.frame, 0, q.frame->size());
            v->known[q.slot / 64] &= ~(std::uint64_t(1) << (q.slot % 64));
            if (!v->touched) {
                v->touched = true;
                touched.push_back(v->session);
            }
        }
        free_slots_.push_back(q.slot);
    }
}

void PlayerRelay::update_bus_interest() {
    interest_changed_ = false;
    if (!bus_) return;
    std::set<Region> regions;
    const std::int32_t per_region = Region::PLAYER_REGION_CHUNKS / CELL_CHUNKS;
    for (const Player* v : locals_)
        for (std::int32_t ry = floor_div(v->reach.y0, per_region); ry <= floor_div(v->reach.y1, per_region); ++ry)
            for (std::int32_t rx = floor_div(v->reach.x0, per_region); rx <= floor_div(v->reach.x1, per_region); ++rx)
                regions.insert(Region{rx, ry});
    bus_->set_interest(std::vector<Region>(regions.begin(), regions.end()));
}

std::vector<int> PlayerRelay::tick() {
    if (interest_changed_) update_bus_interest();
    std::vector<int> told;
    if (!has_news()) return told;
    std::vector<PlayerSession*> touched;
    deliver_arrivals(touched);
    deliver_moves(touched);
    deliver_quits(touched);
    for (Player* p : moved_) p->fresh = false;
    moved_.clear();
    relocated_.clear();
    quits_.clear();
    told.reserve(touched.size());
    for (PlayerSession* session : touched) {
        find(session->id())->touched = false;
        told.push_back(session->id());
    }
    return told;
}

}  // namespace gk::server
