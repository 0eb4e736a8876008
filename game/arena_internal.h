// arena_internal.h: helpers shared by the rule files.
#pragma once

#include "arena.h"

namespace fusegrid::detail {

// Starts a shake unless one at least as strong is running.
void start_shake(Game& game, float amplitude, float seconds);
void hit_player(Game& game);
// Adds points and keeps the hi-score up with the score.
void add_score(Game& game, int points);

}  // namespace fusegrid::detail
