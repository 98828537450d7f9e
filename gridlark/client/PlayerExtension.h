#ifndef GRIDLARK_CLIENT_PLAYEREXTENSION_H
#define GRIDLARK_CLIENT_PLAYEREXTENSION_H

// The client's side of the players extension, apart from the screen: the
// player's token file, the texts of the status line and of the ranking,
// and keeping the token out of the log.

#include <string>
#include <vector>

#include "gridlark.pb.h"

namespace gk::client {

// Where the token lives: $XDG_DATA_HOME/gridlark/token, or
// $HOME/.local/share/gridlark/token when XDG_DATA_HOME is unset or not an
// absolute path. Empty when neither is known.
std::string token_path();

// The token kept at `path` (64 hex digits), made at random (directory
// 0700, file 0600) when there is none. Throws std::runtime_error saying
// what went wrong.
std::string load_or_make_token(const std::string& path);

// The user's login name, or "player" when it is unknown or would be
// refused as a name.
std::string login_name();

// The status line's first line: name, score, players online and counts.
std::string stats_text(const gk::message::PlayerState& state);
// The status line's second line for a piece of news; empty for news that
// ends the game (refused name, taken over) and for kinds not known.
std::string news_text(const gk::message::News& news);
// The lines of the ranking box.
std::vector<std::string> ranking_lines(const gk::message::Ranking& ranking);

// The text as the screen may show it: wide characters in the user's
// locale, characters that would act on the terminal replaced by '?'.
std::wstring printable(const std::string& text);

// A log line with the value of every `token: "..."` field replaced by
// <hidden>, so the log never holds the player's secret.
std::string hide_token(const std::string& line);

}  // namespace gk::client

#endif
