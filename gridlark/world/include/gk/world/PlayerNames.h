#ifndef GK_WORLD_PLAYERNAMES_H
#define GK_WORLD_PLAYERNAMES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace gk::server {

// Player names are short printable text, shown on other players' screens.
constexpr std::size_t MAX_NAME_CHARACTERS = 24;

// Empty when `name` may be used; otherwise what is wrong with it, as a
// phrase ("the name is longer than 24 characters"). Refused: no character
// or only blanks, more than MAX_NAME_CHARACTERS characters, bytes that are
// not UTF-8 (overlong forms and surrogates included), and characters that
// would act on a terminal rather than show: controls (C0, DEL, C1), line
// and paragraph separators, and bidirectional overrides.
std::string name_problem(const std::string& name);

// True for characters that act on a terminal rather than show: controls
// (C0, DEL, C1), line and paragraph separators, bidirectional overrides.
bool acts_on_terminal(std::uint32_t code_point);

// The key a player is kept under: the hex SHA-256 of their token.
std::string token_key(const std::string& token);

// Tokens are this many random bytes.
constexpr std::size_t TOKEN_BYTES = 32;

}  // namespace gk::server

#endif
