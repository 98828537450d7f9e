#pragma once

namespace gk {

// One-shot latch: after one set(), exactly one call returns true.
class Flag {
public:
    Flag() = default;

    void set() { flag = true; }

    // Returns whether the latch was armed and disarms it.
    bool operator()() {
        const bool was_set = flag;
        flag = false;
        return was_set;
    }

private:
    bool flag = false;
};

}  // namespace gk
