// arena_update.cpp: one step of the rules, in its fixed order.
#include "arena.h"

#include "arena_internal.h"

#include <torvak.h>

#include <glm/geometric.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace fusegrid {
namespace {

// Advances the game record by one time step. Timers, particles, flames and pickup bobbing run in
// every state; movement, bombs, explosions, bots and pickups run only during play. Within play the
// order matters: the player moves before a bomb is placed, blasts come before the bots' moves, and
// the cleared test comes last, when all damage has been done. The steps share nothing but the game
// record, and fresh flames and debris are first aged in the next update.
void count_down(float& timer, float dt) { timer = std::max(timer - dt, 0.0f); }

void update_particles(Game& game, float dt) {
    // Slows fragments by 0.8 of their speed per second; at dt 0.05 the factor is 0.96. The floor
    // of 0 prevents a very long step from reversing the velocity.
    const float damp = std::max(1.0f - 0.8f * dt, 0.0f);
    for (Particle& p : game.particles) {
        p.age += dt;
        if (p.age < p.delay) continue;
        p.position += dt * p.velocity;
        p.velocity.x *= damp;
        p.velocity.y = (p.velocity.y - 9.0f * dt) * damp;
        p.velocity.z *= damp;
    }
    // The delay is added so that a fragment that starts late still gets its full life in motion.
    auto gone = [](const Particle& p) { return p.age >= p.delay + p.life; };
    game.particles.erase(std::remove_if(game.particles.begin(), game.particles.end(), gone),
                         game.particles.end());
}

void update_flames(Game& game, float dt) {
    for (Flame& f : game.flames) f.time_left -= dt;
    auto out = [](const Flame& f) { return f.time_left <= 0.0f; };
    game.flames.erase(std::remove_if(game.flames.begin(), game.flames.end(), out),
                      game.flames.end());
}

void move_player(Game& game, float dt, const Input& input) {
    float dx = 0.0f;
    float dz = 0.0f;
    if (input.left && !input.right) dx = -1.0f;
    if (input.right && !input.left) dx = 1.0f;
    if (input.up && !input.down) dz = -1.0f;
    if (input.down && !input.up) dz = 1.0f;
    // Normalising a zero vector divides by zero and would turn the player's position into NaN.
    if (dx == 0.0f && dz == 0.0f) return;
    // Keeps diagonal movement at 6.4 units per second: at dt 0.05 the step is 0.32 straight, or
    // about 0.226 on each axis.
    glm::vec2 step = glm::normalize(glm::vec2(dx, dz)) * (6.4f * dt);
    // Each axis is tested alone, so a player pushing diagonally into a wall slides along it. The
    // second test already uses the new x, which prevents cutting through a corner.
    if (passable_world(game, {game.player_x + step.x, game.player_z})) game.player_x += step.x;
    if (passable_world(game, {game.player_x, game.player_z + step.y})) game.player_z += step.y;
}

// A new bomb lies under the player and starts with walk_through set. The flag is dropped once the
// player is more than 1.94 from its centre on either axis, which is 0.34 past the cell's edge, and
// is never set again for that bomb.
void release_walk_through(Game& game) {
    for (Bomb& bomb : game.bombs) {
        if (!bomb.walk_through) continue;
        if (std::fabs(game.player_x - column_centre(bomb.x)) > 1.94f ||
            std::fabs(game.player_z - row_centre(bomb.y)) > 1.94f) {
            bomb.walk_through = false;
        }
    }
}

bool bomb_at(const Game& game, int x, int y) {
    return std::any_of(game.bombs.begin(), game.bombs.end(),
                       [&](const Bomb& b) { return b.x == x && b.y == y; });
}

void place_bomb(Game& game, const Input& input) {
    // input.bomb means the key is held, not newly pressed, so the cooldown and the test for a bomb
    // on the cell keep a held key from placing one every frame.
    if (!input.bomb || static_cast<int>(game.bombs.size()) >= game.max_bombs ||
        game.bomb_cooldown > 0.0f) {
        return;
    }
    const int x = column_of(game.player_x);
    const int y = row_of(game.player_z);
    if (bomb_at(game, x, y)) return;
    // The range is copied now, so a later pickup does not lengthen bombs already on the floor.
    game.bombs.push_back(Bomb{x, y, game.bomb_range, 1.55f, true});
    game.bomb_cooldown = 0.25f;
    if (game.audio_ok && game.place_sound) tv::play_sample(game.place_sound, 145, 128, 1000, 0);
}

void spawn_debris(Game& game, int x, int y) {
    const float cx = column_centre(x);
    const float cz = row_centre(y);
    const int palette_index = game.cells[y][x].palette_index;
    // Stops part-way when the particle limit is reached: 17 blocks give 8704 fragments, and an
    // 18th gets only 296. Each fragment uses three random numbers, so this also shifts the later
    // pickup rolls.
    for (int k = 0; k < debris_per_block && static_cast<int>(game.particles.size()) < max_particles;
         ++k) {
        // Splits k into three digits of base 8: k = 75 gives vx 3, vz 1 and vy 1.
        const int vx = k & 7;
        const int vz = (k >> 3) & 7;
        const int vy = k >> 6;
        Particle p;
        p.position = glm::vec3(cx + (static_cast<float>(vx) - 3.5f) * 0.4f,
                               (static_cast<float>(vy) + 0.5f) * 0.4f,
                               cz + (static_cast<float>(vz) - 3.5f) * 0.4f);
        const float up = game.random.fraction() * 1.8f + 0.2f;
        const float speed = game.random.fraction() * 5.0f + 2.0f;
        p.life = game.random.fraction() * 0.35f + 0.75f;
        // up is at least 0.2, so the vector has a length and can be normalised.
        glm::vec3 direction = glm::normalize(glm::vec3(p.position.x - cx, up, p.position.z - cz));
        p.velocity = direction * speed;
        p.palette_index = palette_index;
        p.age = 0.0f;
        // In float: the voxel's distance from the corner staggers the break-up.
        p.delay = static_cast<float>(vx + vy + vz) / 21.0f * 0.32f;
        game.particles.push_back(p);
    }
}

void break_block(Game& game, int x, int y) {
    // Only the kind is cleared; spawn_debris still reads the cell's palette index for the colour
    // of the fragments.
    game.cells[y][x].kind = CellEmpty;
    spawn_debris(game, x, y);
    detail::add_score(game, 25);
    // Remainders 0 to 23 drop a pickup, about 24 in 100. The type takes a second random number,
    // drawn only on a drop.
    if (game.random.next() % 100 <= 23) {
        Pickup pickup;
        pickup.x = x;
        pickup.y = y;
        pickup.type = game.random.next() & 1;
        game.pickups.push_back(pickup);
    }
}

void explode(Game& game, const Bomb& bomb) {
    detail::start_shake(game, 0.55f, 0.2f);
    if (game.audio_ok && game.explode_sound) {
        tv::play_sample(game.explode_sound, 205, 128, 1000, 0);
    }
    add_flame(game, bomb.x, bomb.y);
    if (bomb.range < 1) return;
    static constexpr int directions[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto& d : directions) {
        for (int distance = 1; distance <= bomb.range; ++distance) {
            const int x = bomb.x + d[0] * distance;
            const int y = bomb.y + d[1] * distance;
            // A wall ends the arm before a flame is set on it. A block does get a flame, then
            // breaks and ends the arm, so one blast opens at most one block per direction.
            if (!inside_grid(x, y) || game.cells[y][x].kind == CellWall) break;
            add_flame(game, x, y);
            for (Bomb& other : game.bombs) {
                // Only marks the other bomb as due; run_explosions sets it off later, so the bomb
                // list does not change while this loop walks it.
                if (other.x == x && other.y == y) other.fuse = 0.0f;
            }
            if (game.cells[y][x].kind == CellBlock) {
                break_block(game, x, y);
                break;
            }
        }
    }
}

void run_explosions(Game& game) {
    // Searches from the start each time, because a blast may have lit a bomb earlier in the list.
    // Every turn removes one bomb, so a chain reaction ends within this update.
    for (;;) {
        auto lit = std::find_if(game.bombs.begin(), game.bombs.end(),
                                [](const Bomb& b) { return b.fuse <= 0.0f; });
        if (lit == game.bombs.end()) return;
        // A copy is needed: erasing the bomb makes a reference to it invalid, and explode still
        // reads it.
        const Bomb bomb = *lit;
        game.bombs.erase(lit);
        explode(game, bomb);
    }
}

bool bot_may_enter(const Game& game, const Bot& self, int x, int y) {
    if (!inside_grid(x, y) || game.cells[y][x].kind != CellEmpty || bomb_at(game, x, y)) {
        return false;
    }
    for (const Bot& other : game.bots) {
        // Compares addresses, so self must be an element of game.bots and not a copy. The player's
        // cell is not refused, since stepping there is how a bot attacks.
        if (&other != &self && other.alive && other.x == x && other.y == y) return false;
    }
    return std::none_of(game.flames.begin(), game.flames.end(),
                        [&](const Flame& f) { return f.x == x && f.y == y; });
}

void update_enemies(Game& game, float dt) {
    const int px = column_of(game.player_x);
    const int py = row_of(game.player_z);
    for (Bot& bot : game.bots) {
        if (!bot.alive) continue;
        bot.think -= dt;
        if (bot.think > 0.0f) continue;
        bot.think = bot_think_time(game.wave);
        struct Move {
            int dx, dy, distance;
        };
        Move moves[4] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
        for (Move& m : moves) {
            m.distance = std::abs(bot.x + m.dx - px) + std::abs(bot.y + m.dy - py);
        }
        // Nearest first, with ties kept in the order right, left, down, up. For a bot at (5,5) and
        // the player at (7,5), right scores 1 and the others 3. If right is blocked it tries left,
        // so a bot may also step away.
        std::stable_sort(std::begin(moves), std::end(moves),
                         [](const Move& a, const Move& b) { return a.distance < b.distance; });
        for (const Move& m : moves) {
            if (bot_may_enter(game, bot, bot.x + m.dx, bot.y + m.dy)) {
                bot.x += m.dx;
                bot.y += m.dy;
                break;
            }
        }
        // Tested only when the bot's think time has run out, even if it could not move. The state
        // is checked again because a blast in this update may already have ended the game.
        if (bot.x == px && bot.y == py && game.invulnerable <= 0.0f && game.state == StatePlaying) {
            detail::hit_player(game);
        }
    }
}

void collect_pickups(Game& game) {
    const int x = column_of(game.player_x);
    const int y = row_of(game.player_z);
    auto it = game.pickups.begin();
    while (it != game.pickups.end()) {
        if (it->x != x || it->y != y) {
            ++it;
            continue;
        }
        if (it->type == 0) {
            game.bomb_range += 1;
        } else {
            game.max_bombs += 1;
        }
        detail::add_score(game, 100);
        if (game.audio_ok && game.pickup_sound) {
            tv::play_sample(game.pickup_sound, 180, 128, 1000, 0);
        }
        // erase returns the next element, so the walk goes on and several pickups on one cell are
        // all taken.
        it = game.pickups.erase(it);
    }
}

}  // namespace

void update(Game& game, float dt, const Input& input) {
    game.time += dt;
    count_down(game.bomb_cooldown, dt);
    count_down(game.shake_left, dt);
    count_down(game.invulnerable, dt);
    update_particles(game, dt);
    update_flames(game, dt);
    for (Pickup& p : game.pickups) p.time += 3.0f * dt;

    if (game.state == StateTitle || game.state == StateGameOver) return;
    if (game.state == StateCleared) {
        game.state_timer -= dt;
        if (game.state_timer <= 0.0f) {
            // Raised first, because start_wave builds the grid for the current wave.
            game.wave += 1;
            start_wave(game);
        }
        return;
    }

    move_player(game, dt, input);
    release_walk_through(game);
    place_bomb(game, input);
    for (Bomb& bomb : game.bombs) bomb.fuse -= dt;
    run_explosions(game);
    update_enemies(game, dt);
    collect_pickups(game);

    // A game lost in this update stays lost, even when the same blast took the last bot.
    const bool any_alive =
        std::any_of(game.bots.begin(), game.bots.end(), [](const Bot& b) { return b.alive; });
    if (!any_alive && game.state != StateGameOver) {
        game.state = StateCleared;
        game.state_timer = 2.0f;
    }
}

}  // namespace fusegrid
