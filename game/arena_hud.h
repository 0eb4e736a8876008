// arena_hud.h: the heads-up display of fusegrid.
#pragma once

#include "arena.h"

namespace fusegrid {

// Score, hi-score, wave, lives and the key help, then the lines of the state; drawn last, over
// the arena, in the default monospace font.
void draw_hud(const Game& game);

}  // namespace fusegrid
