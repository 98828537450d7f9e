#ifndef GK_FIELDSEEDER_H
#define GK_FIELDSEEDER_H

#include <gk/Chunk.h>

namespace gk {

// Makes fresh chunks with a random number of mines. Each chunk draws its own
// density from [mean - variation, mean + variation); squares stay closed and
// unnumbered. Holds no engine between calls, so it is cheap to copy.
class FieldSeeder {
public:
    FieldSeeder(double mean_density, double variation)
        : mean_density(mean_density), variation(variation) {}

    Chunk generate() const;

    void setMeanDensity(double value) { mean_density = value; }
    void setVariation(double value) { variation = value; }
    double meanDensity() const { return mean_density; }
    double getVariation() const { return variation; }

private:
    double mean_density;
    double variation;
};

}  // namespace gk

#endif
