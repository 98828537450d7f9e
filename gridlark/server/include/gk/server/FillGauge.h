#ifndef GK_SERVER_FILLGAUGE_H
#define GK_SERVER_FILLGAUGE_H

#include <cstdint>

namespace gk::server {

// How full the world is against its cap of stored chunks, in the steps an
// operator is warned at (80, 90, 95 and 100 percent): each step is told
// once on the way up, and again after the world went below it.
class FillGauge {
public:
    static constexpr int STEPS[] = {80, 90, 95, 100};

    explicit FillGauge(std::uint64_t cap) : cap_(cap) {}

    // The highest step `stored` reached that was not told yet; 0 when none.
    int passed(std::uint64_t stored) {
        int reached = 0;
        for (int step : STEPS)
            if (stored * 100 >= static_cast<std::uint64_t>(step) * cap_) reached = step;
        const int news = reached > told_ ? reached : 0;
        told_ = reached;
        return news;
    }

private:
    std::uint64_t cap_;
    int told_ = 0;
};

}  // namespace gk::server

#endif
