// arena.cpp: the grid, a new wave, flames, hits and the player's collision test.
#include "arena.h"

#include "arena_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace fusegrid {
namespace {

struct CellPos {
    int x;
    int y;
};

// Cells kept free of blocks around the player's corners and the bots' spawn points.
constexpr CellPos inner_corners[] = {{1, 1}, {11, 1}, {1, 9}, {11, 9}};
constexpr CellPos spawn_cells[] = {{9, 9}, {9, 1}, {3, 9}, {7, 1}};
// Bots take these in order, so a wave of four uses the first four. All but the last, (11, 5), are
// also in the two lists above and so never receive a block.
constexpr CellPos bot_cells[] = {{11, 9}, {11, 1}, {1, 9}, {9, 9}, {9, 1}, {3, 9}, {7, 1}, {11, 5}};
// Must not exceed the length of bot_cells, which start_wave indexes up to this count.
constexpr int max_bots = 8;

// Counts steps along rows and columns, so a cell and its four direct neighbours match but
// diagonals do not: (2, 1) is near (1, 1), (2, 2) is not.
bool near_any(int c, int r, const CellPos* cells, int count) {
    for (int i = 0; i < count; ++i) {
        if (std::abs(c - cells[i].x) + std::abs(r - cells[i].y) <= 1) return true;
    }
    return false;
}

// The border, plus a pillar wherever column and row are both even.
bool is_wall_cell(int c, int r) {
    return c == 0 || c == grid_columns - 1 || r == 0 || r == grid_rows - 1 ||
           (c % 2 == 0 && r % 2 == 0);
}

// Fades linearly: amplitude 3 with 0.29 of 0.58 seconds left gives 1.5. The first test also
// prevents a division by zero.
float shake_strength(const Game& game) {
    if (game.shake_left <= 0.0f || game.shake_duration <= 0.0f) return 0.0f;
    return game.shake_amplitude * game.shake_left / game.shake_duration;
}

// Circle of the player's radius against an axis-aligned square.
bool circle_overlaps_square(float x, float z, float cx, float cz, float half) {
    // The point of the square nearest the circle's centre; it is the centre itself when that lies
    // inside.
    float nx = std::clamp(x, cx - half, cx + half);
    float nz = std::clamp(z, cz - half, cz + half);
    float dx = x - nx;
    float dz = z - nz;
    // 0.1156 is 0.34 squared, which avoids a square root. Exactly touching does not count as
    // overlap.
    return dx * dx + dz * dz < 0.1156f;
}

}  // namespace

// Positions outside the grid give the nearest edge column, so the result is always a valid index.
int column_of(float x) {
    return std::clamp(static_cast<int>(std::floor((x + 20.8f) / cell_size)), 0, grid_columns - 1);
}

int row_of(float z) {
    return std::clamp(static_cast<int>(std::floor((z + 17.6f) / cell_size)), 0, grid_rows - 1);
}

namespace detail {

void start_shake(Game& game, float amplitude, float seconds) {
    // Compares with the faded strength, not the starting one: a shake of 3 that is half over gives
    // way to a 2 but not to a 1.
    if (shake_strength(game) >= amplitude) return;
    game.shake_amplitude = amplitude;
    game.shake_left = seconds;
    game.shake_duration = seconds;
}

// Does not look at invulnerability; the caller must, as add_flame does. On the last life the
// player is left in place and the game ends.
void hit_player(Game& game) {
    start_shake(game, 3.0f, 0.58f);
    game.lives -= 1;
    if (game.lives <= 0) {
        game.state = StateGameOver;
        game.hi_score = std::max(game.hi_score, game.score);
        return;
    }
    game.invulnerable = 2.0f;
    game.player_x = player_start_x;
    game.player_z = player_start_z;
}

void add_score(Game& game, int points) {
    game.score += points;
    game.hi_score = std::max(game.hi_score, game.score);
}

}  // namespace detail

// Reads the wave number without advancing it, and leaves score, lives and bomb upgrades alone.
void start_wave(Game& game) {
    for (int r = 0; r < grid_rows; ++r) {
        for (int c = 0; c < grid_columns; ++c) {
            Cell& cell = game.cells[r][c];
            cell.kind = CellEmpty;
            cell.palette_index = 1;
            if (is_wall_cell(c, r)) {
                cell.kind = CellWall;
                cell.palette_index = (r + c) % 4 == 0 ? 5 : 0;
                continue;
            }
            if (near_any(c, r, inner_corners, 4) || near_any(c, r, spawn_cells, 4)) continue;
            if (game.random.fraction() < 0.56f) {
                cell.kind = CellBlock;
                cell.palette_index = game.random.next() % 3 == 0 ? 2 : 1;
            }
        }
    }
    game.bombs.clear();
    game.flames.clear();
    game.bots.clear();
    game.pickups.clear();
    game.particles.clear();
    game.player_x = player_start_x;
    game.player_z = player_start_z;

    // Wave 1 has four bots; the cap of eight is reached at wave 5.
    int count = std::min(game.wave + 3, max_bots);
    for (int i = 0; i < count; ++i) {
        Bot bot;
        bot.x = bot_cells[i].x;
        bot.y = bot_cells[i].y;
        bot.alive = true;
        bot.think = game.random.fraction() * 0.7f + 0.1f;
        // Needed for (11, 5), where the loop above may have put a block.
        game.cells[bot.y][bot.x].kind = CellEmpty;
        game.bots.push_back(bot);
    }
    game.state = StatePlaying;
    game.bomb_cooldown = 0.0f;
    game.invulnerable = 1.7f;
}

void reset_game(Game& game) {
    game.score = 0;
    game.lives = 3;
    game.wave = 1;
    game.bomb_range = 2;
    // The wave must be set before this call, which takes the bot count from it. The high score
    // survives a reset.
    game.max_bombs = 1;
    start_wave(game);
}

// Keeps one flame per cell: a second blast renews the time left instead of adding another entry.
void add_flame(Game& game, int x, int y) {
    if (!inside_grid(x, y)) return;
    auto flame = std::find_if(game.flames.begin(), game.flames.end(),
                              [&](const Flame& f) { return f.x == x && f.y == y; });
    if (flame != game.flames.end()) {
        flame->time_left = std::max(flame->time_left, 0.55f);
    } else {
        game.flames.push_back(Flame{x, y, 0.55f});
    }
    // The player is hit by the cell holding their centre, not by their radius. A hit sets
    // invulnerability or ends the game, so further flames of the same blast cannot take a second
    // life.
    if (column_of(game.player_x) == x && row_of(game.player_z) == y && game.invulnerable <= 0.0f &&
        game.state == StatePlaying) {
        detail::hit_player(game);
    }
    for (Bot& bot : game.bots) {
        // Dead bots stay in the list, so the alive test keeps a later flame from scoring them
        // again.
        if (bot.alive && bot.x == x && bot.y == y) {
            bot.alive = false;
            detail::add_score(game, 250);
        }
    }
}

bool passable_world(const Game& game, glm::vec2 position) {
    const float x = position.x;
    const float z = position.y;
    // The grid's half sizes, 20.8 and 17.6, less the player's radius of 0.34.
    if (x < -20.46f || x > 20.46f || z < -17.26f || z > 17.26f) return false;
    for (int r = 0; r < grid_rows; ++r) {
        for (int c = 0; c < grid_columns; ++c) {
            if (game.cells[r][c].kind == CellEmpty) continue;
            if (circle_overlaps_square(x, z, column_centre(c), row_centre(r), 1.1232f))
                return false;
        }
    }
    // Taken from where the player stands now, not from the position being tested, so a
    // walk-through bomb lets them move off its cell but blocks them from outside it.
    const int own_x = column_of(game.player_x);
    const int own_y = row_of(game.player_z);
    for (const Bomb& bomb : game.bombs) {
        if (bomb.walk_through && bomb.x == own_x && bomb.y == own_y) continue;
        if (circle_overlaps_square(x, z, column_centre(bomb.x), row_centre(bomb.y), 0.53f)) {
            return false;
        }
    }
    for (const Bot& bot : game.bots) {
        if (!bot.alive) continue;
        float dx = column_centre(bot.x) - x;
        float dz = row_centre(bot.y) - z;
        if (std::sqrt(dx * dx + dz * dz) < 0.9f) return false;
    }
    return true;
}

// Falls by 0.04 a wave, from 0.78 at wave 1, and stays at 0.32 from wave 13 on.
float bot_think_time(int wave) { return std::max(0.82f - 0.04f * static_cast<float>(wave), 0.32f); }

Input autoplay_input(const Game& game) {
    Input input;
    // Holds each direction for 1.4 seconds, a loop of 5.6: at time 3.0 the quotient is 2, so left.
    switch (static_cast<int>(game.time / 1.4f) % 4) {
    case 0:
        input.right = 1;
        break;
    case 1:
        input.down = 1;
        break;
    case 2:
        input.left = 1;
        break;
    default:
        input.up = 1;
        break;
    }
    // Pressed for the first 0.04 seconds of every two, whichever way the player is heading.
    input.bomb = std::fmod(game.time, 2.0f) < 0.04f ? 1 : 0;
    return input;
}

}  // namespace fusegrid
