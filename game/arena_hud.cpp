// arena_hud.cpp: the heads-up display, written over the arena in the default monospace font.
#include "arena_hud.h"

#include <torvak.h>

namespace fusegrid {
namespace {

// Turns the game record into text at fixed positions on the 960 by 720 screen, reading it and
// changing nothing. The score, wave, lives and key help are written on every call, then a switch
// on the state adds its own lines.
constexpr tv::Colour hud_white{235, 240, 255, 255};
constexpr tv::Colour hud_cyan{70, 235, 255, 255};
constexpr tv::Colour hud_pink{255, 80, 220, 255};
constexpr tv::Colour hud_green{150, 255, 75, 255};

}  // namespace

void draw_hud(const Game& game) {
    tv::gprintf(24, 10, hud_pink, "SCORE");
    // Zero-padded to six digits, so 125 shows as 000125; a score of seven digits is written in
    // full and just runs wider.
    tv::gprintf(24, 30, hud_white, "%06d", game.score);
    tv::gprintf_center(10, hud_pink, "HI-SCORE");
    tv::gprintf_center(30, hud_white, "%06d", game.hi_score);
    tv::gprintf(785, 10, hud_pink, "WAVE");
    tv::gprintf(785, 30, hud_white, "%d", game.wave);
    tv::gprintf(785, 55, hud_cyan, "LIVES %d", game.lives);
    tv::gprintf(24, 686, hud_cyan, "ARROWS / WASD MOVE     SPACE / Z BOMB");
    switch (game.state) {
    case StateTitle:
        tv::gprintf_center(205, hud_cyan, "F U S E G R I D");
        tv::gprintf_center(250, hud_white, "Place bombs, carve voxel walls, and outsmart the bots");
        tv::gprintf_center(280, hud_white, "Press ENTER to start");
        break;
    case StateGameOver:
        tv::gprintf_center(235, hud_pink, "G A M E   O V E R");
        tv::gprintf_center(270, hud_white, "Press ENTER to play again");
        break;
    case StateCleared:
        tv::gprintf_center(250, hud_green, "ARENA CLEARED");
        break;
    // While playing, the arena stays free of centred messages.
    default:
        break;
    }
}

}  // namespace fusegrid
