#ifndef GK_FIELDSEEDER_H
#define GK_FIELDSEEDER_H

#include <cstdint>

#include <gk/Chunk.h>
#include <gk/Typedefs.h>

namespace gk {

// Makes fresh chunks with a random number of mines. Each chunk draws its own
// density from [mean - variation, mean + variation); squares stay closed and
// unnumbered. Holds no engine between calls, so it is cheap to copy.
class FieldSeeder {
public:
    FieldSeeder(double mean_density, double variation)
        : mean_density(mean_density), variation(variation) {}

    Chunk generate() const;

    // The mines of chunk c of the world with seed world_seed: the same chunk
    // for the same seed, coordinates and settings on every machine and every
    // build, so that a world need keep only the chunks its players changed.
    // The draws use integer arithmetic only (see FieldSeeder.cpp); changing
    // them changes every world. Squares stay closed and unnumbered, and
    // nothing is logged: this runs for every chunk a player comes near.
    Chunk generate(std::uint64_t world_seed, const Coordinates& c) const;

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
