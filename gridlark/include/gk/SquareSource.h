#ifndef GK_SQUARESOURCE_H
#define GK_SQUARESOURCE_H

#include <gk/Square.h>
#include <gk/Typedefs.h>

namespace gk {

// Hands out single squares. Each implementation fixes its coordinate system:
// a Chunk takes local coordinates, boards and games take global ones.
class SquareSource {
public:
    virtual ~SquareSource() = default;
    virtual Square& get(const Coordinates& coordinates) = 0;
    virtual Square& get(int x, int y) = 0;
};

}  // namespace gk

#endif
