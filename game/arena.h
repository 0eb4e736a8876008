// arena.h: the rules of fusegrid as plain data and functions; nothing here needs a window.
#pragma once

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>
#include <vector>

namespace tv {
struct Sample;
}

namespace fusegrid {

constexpr int grid_columns = 13;
constexpr int grid_rows = 11;
constexpr float cell_size = 3.2f;

// The game's own rand(): 0..32767 on every C library, so the arena is the same everywhere.
// The sequence is the classic 15-bit linear congruential one.
class Random {
public:
    static constexpr int max_value = 32767;
    void seed(uint32_t s) { state = s; }
    int next() {
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7fffu);
    }
    // next() / 32767 as a float.
    float fraction() { return static_cast<float>(next()) / 32767.0f; }

private:
    uint32_t state = 1;
};

enum GameState : int { StateTitle = 0, StatePlaying = 1, StateCleared = 2, StateGameOver = 3 };
enum CellKind : uint8_t { CellEmpty = 0, CellWall = 1, CellBlock = 2 };

struct Cell {
    uint8_t kind = CellEmpty;
    int palette_index = 1;
};

struct Bomb {
    int x = 0;
    int y = 0;
    int range = 0;
    float fuse = 0.0f;
    bool walk_through = false;
};

struct Flame {
    int x = 0;
    int y = 0;
    float time_left = 0.0f;
};

struct Bot {
    int x = 0;
    int y = 0;
    float think = 0.0f;
    bool alive = false;
};

struct Pickup {
    int x = 0;
    int y = 0;
    int type = 0;  // 0 bigger range, 1 one more bomb
    float time = 0.0f;
};

struct Particle {
    glm::vec3 position{0.0f};
    glm::vec3 velocity{0.0f};
    int palette_index = 0;
    float age = 0.0f;
    float life = 0.0f;
    float delay = 0.0f;
};

struct Input {
    uint8_t left = 0;
    uint8_t right = 0;
    uint8_t up = 0;
    uint8_t down = 0;
    uint8_t bomb = 0;
};

// The one game record; a default-constructed one is the record of a fresh start.
struct Game {
    int state = StateTitle;
    Cell cells[grid_rows][grid_columns];
    float player_x = 0.0f;
    float player_z = 0.0f;
    std::vector<Bomb> bombs;
    std::vector<Flame> flames;
    std::vector<Bot> bots;
    std::vector<Pickup> pickups;
    std::vector<Particle> particles;
    int score = 0;
    int hi_score = 0;
    int lives = 3;
    int wave = 1;
    int bomb_range = 2;
    int max_bombs = 1;
    float bomb_cooldown = 0.0f;
    float invulnerable = 0.0f;
    float state_timer = 0.0f;
    float time = 0.0f;
    float shake_amplitude = 0.0f;
    float shake_left = 0.0f;
    float shake_duration = 0.0f;
    tv::Sample* place_sound = nullptr;
    tv::Sample* explode_sound = nullptr;
    tv::Sample* pickup_sound = nullptr;
    bool audio_ok = false;
    Random random;
};

constexpr int max_particles = 9000;
constexpr int debris_per_block = 512;
constexpr float player_start_x = -16.0f;
constexpr float player_start_z = -12.8f;

// World centre of a column or a row.
inline float column_centre(int c) { return (static_cast<float>(c) + 0.5f) * cell_size - 20.8f; }
inline float row_centre(int r) { return (static_cast<float>(r) + 0.5f) * cell_size - 17.6f; }
int column_of(float x);
int row_of(float z);
inline bool inside_grid(int x, int y) {
    return x >= 0 && x < grid_columns && y >= 0 && y < grid_rows;
}

// Builds the grid of the current wave and places the player and the bots.
void start_wave(Game& game);
// Score, lives, wave, range and bombs back to their start (the hi-score stays), then start_wave.
void reset_game(Game& game);
// Advances the rules by dt seconds (the caller clamps dt to 0..0.05).
void update(Game& game, float dt, const Input& input);
// Sets or refreshes a flame on a cell and applies its damage.
void add_flame(Game& game, int x, int y);
// Whether the player's body fits at a world position (x, z).
bool passable_world(const Game& game, glm::vec2 position);
// Bot think time after a step at the game's wave.
float bot_think_time(int wave);
// What autoplay holds at the game's time.
Input autoplay_input(const Game& game);

}  // namespace fusegrid
