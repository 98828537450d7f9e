#include <gk/Flag.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gk {
namespace {

// Each step is 's' (set) or 'q' (query); the expected string lists the
// query results in order ('1' true, '0' false).
struct FlagCase {
    std::string steps;
    std::string expected;
};

TEST(Flag, FiresOncePerSet) {
    const FlagCase cases[] = {
        {"qq", "00"},
        {"sqqq", "100"},
        {"ssqq", "10"},
        {"sqsq", "11"},
        {"qsq", "01"},
    };
    for (const FlagCase& c : cases) {
        Flag flag;
        std::string got;
        for (char step : c.steps) {
            if (step == 's')
                flag.set();
            else
                got += flag() ? '1' : '0';
        }
        EXPECT_EQ(got, c.expected) << c.steps;
    }
}

}  // namespace
}  // namespace gk
