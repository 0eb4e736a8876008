// arena_test.cpp: the fusegrid rules, driven without a window.
#include "arena.h"

#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include <cmath>
#include <random>
#include <set>
#include <utility>

namespace fusegrid {
namespace {

// Drives the arena rules directly, with no window: a test builds a Game, places player, bots,
// bombs, flames or pickups by hand, calls update with a chosen step and keys, then reads the same
// record back. Most rule tests start from a bare layout of border walls and pillars, so that just
// the placed pieces matter, while the wave tests and the random run let the game build its arena
// from its own generator. Expected numbers are written out, so a changed rule constant shows up
// here. Play needs the playing state, and an arena left without a living bot moves on to the next
// wave.
bool wall_at(int c, int r) {
    return c == 0 || c == grid_columns - 1 || r == 0 || r == grid_rows - 1 ||
           (c % 2 == 0 && r % 2 == 0);
}

// A playing arena with walls only, no bots unless a test adds them, and no invulnerability.
Game walled_arena() {
    Game g;
    for (int r = 0; r < grid_rows; ++r) {
        for (int c = 0; c < grid_columns; ++c) {
            // Cells are indexed row first, while the helpers here take the column first; swapping
            // the two would read outside the 13 by 11 grid or test the wrong cell.
            g.cells[r][c].kind = wall_at(c, r) ? CellWall : CellEmpty;
        }
    }
    // Outside the playing state update ignores keys and bombs, so the rule tests would see nothing
    // happen.
    g.state = StatePlaying;
    g.invulnerable = 0.0f;
    return g;
}

// Puts the player exactly on a cell centre without checking that the cell is free, so the caller
// has to choose an open one.
void put_player(Game& g, int c, int r) {
    g.player_x = column_centre(c);
    g.player_z = row_centre(r);
}

// A bot far from the action that does not move during a test, so the wave is not cleared.
void add_idle_bot(Game& g, int c = 11, int r = 9) { g.bots.push_back(Bot{c, r, 1000.0f, true}); }

// Looks at the list of flames alone, not at their time left: a flame counts for as long as update
// keeps its entry.
bool flame_at(const Game& g, int x, int y) {
    for (const Flame& f : g.flames) {
        if (f.x == x && f.y == y) return true;
    }
    return false;
}

int count_kind(const Game& g, uint8_t kind) {
    int n = 0;
    for (const auto& row : g.cells) {
        for (const Cell& c : row) n += c.kind == kind;
    }
    return n;
}

// Pins the exact sequence, because arenas built from a seed depend on each draw. A different
// multiplier or an extra step would change the arenas without breaking any other rule.
TEST(ArenaRandom, FollowsTheFifteenBitSequence) {
    Random r;
    r.seed(1);
    const int expected[] = {41, 18467, 6334, 26500, 19169};
    for (int e : expected) EXPECT_EQ(r.next(), e);
    r.seed(31);
    int highest = 0;
    for (int i = 0; i < 100000; ++i) highest = std::max(highest, r.next());
    // Equality checks both ends at once: a draw above the maximum would raise the result, and a
    // generator that never reaches it would leave the result short.
    EXPECT_EQ(highest, Random::max_value);
}

// Cells are 3.2 wide with cell (6, 5) centred on the origin, so column 1 lies at (1 - 6) * 3.2 =
// -16 and row 1 at (1 - 5) * 3.2 = -12.8. The edge between columns 5 and 6 is at -1.6, which the
// pair -1.61 and -1.59 straddles. Positions beyond the grid are clamped to the outermost column or
// row.
TEST(ArenaGrid, CellCentresAndCellsOfPositions) {
    EXPECT_FLOAT_EQ(column_centre(1), -16.0f);
    EXPECT_FLOAT_EQ(row_centre(1), -12.8f);
    // A fixed tolerance, since a comparison in units of the last place is far too strict around
    // zero.
    EXPECT_NEAR(column_centre(6), 0.0f, 1e-5f);
    EXPECT_EQ(column_of(-100.0f), 0);
    EXPECT_EQ(column_of(100.0f), 12);
    EXPECT_EQ(column_of(-1.61f), 5);
    EXPECT_EQ(column_of(-1.59f), 6);
    EXPECT_EQ(row_of(-17.61f), 0);
    EXPECT_EQ(row_of(17.59f), 10);
}

TEST(ArenaStartWave, SeedThirtyOneBuildsTheSameSoundArenaTwice) {
    Game a;
    // The seed has to be set before start_wave, which draws the blocks and the bots' think times
    // from this generator.
    a.random.seed(31);
    start_wave(a);
    Game b;
    b.random.seed(31);
    start_wave(b);

    // 44 border cells (2 * 13 + 2 * 11 - 4) plus 5 * 4 = 20 inner pillars where column and row are
    // both even.
    EXPECT_EQ(count_kind(a, CellWall), 64);
    // With the 15-bit generator about half of the cells that may hold blocks get one (a
    // generator running to 2^31 would leave none).
    EXPECT_GT(count_kind(a, CellBlock), 15);
    for (int r = 0; r < grid_rows; ++r) {
        for (int c = 0; c < grid_columns; ++c) {
            EXPECT_EQ(a.cells[r][c].kind, b.cells[r][c].kind);
            EXPECT_EQ(a.cells[r][c].palette_index, b.cells[r][c].palette_index);
            if (wall_at(c, r)) {
                EXPECT_EQ(a.cells[r][c].kind, CellWall);
                EXPECT_EQ(a.cells[r][c].palette_index, (r + c) % 4 == 0 ? 5 : 0);
            }
        }
    }
    // Column and row pairs that must stay free of blocks. They include the player's start (1, 1)
    // and the first bots' spawn cells, with neighbours beside them, so that nobody begins shut in.
    const std::pair<int, int> safe[] = {{1, 1}, {2, 1}, {1, 2}, {11, 1}, {10, 1}, {11, 2},
                                        {1, 9}, {1, 8}, {2, 9}, {11, 9}, {10, 9}, {11, 8},
                                        {9, 9}, {8, 9}, {9, 8}, {9, 1},  {8, 1},  {9, 2},
                                        {3, 9}, {3, 8}, {7, 1}, {6, 1},  {7, 2}};
    for (auto [c, r] : safe) {
        EXPECT_NE(a.cells[r][c].kind, CellBlock) << c << "," << r;
    }

    // This stops the test on a mismatch, because the loop below indexes the four spawn entries by
    // bot number.
    ASSERT_EQ(a.bots.size(), 4u);  // wave 1: wave + 3
    const std::pair<int, int> spawn[] = {{11, 9}, {11, 1}, {1, 9}, {9, 9}};
    for (size_t i = 0; i < a.bots.size(); ++i) {
        EXPECT_EQ(a.bots[i].x, spawn[i].first);
        EXPECT_EQ(a.bots[i].y, spawn[i].second);
        EXPECT_TRUE(a.bots[i].alive);
        EXPECT_EQ(a.cells[a.bots[i].y][a.bots[i].x].kind, CellEmpty);
        EXPECT_GE(a.bots[i].think, 0.1f);
        EXPECT_LE(a.bots[i].think, 0.8f);
        // Exact equality of floats is right here: the same seed gives the same draws and the same
        // arithmetic.
        EXPECT_EQ(a.bots[i].think, b.bots[i].think);
    }
    EXPECT_FLOAT_EQ(a.player_x, -16.0f);
    EXPECT_FLOAT_EQ(a.player_z, -12.8f);
    EXPECT_EQ(a.state, StatePlaying);
    EXPECT_FLOAT_EQ(a.invulnerable, 1.7f);
}

// The count is wave + 3 up to a limit of eight: wave 5 is the first to reach it, and wave 40 shows
// that it holds.
TEST(ArenaStartWave, BotCountGrowsWithTheWaveUpToEight) {
    const struct Case {
        int wave;
        size_t bots;
    } cases[] = {{1, 4}, {4, 7}, {5, 8}, {40, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wave);
        Game g;
        g.wave = c.wave;
        // No seed is set, as neither the bot count nor the empty spawn cells may depend on the
        // layout drawn.
        start_wave(g);
        EXPECT_EQ(g.bots.size(), c.bots);
        for (const Bot& bot : g.bots) EXPECT_EQ(g.cells[bot.y][bot.x].kind, CellEmpty);
    }
}

TEST(ArenaRules, MovementAndCollisionCases) {
    // Input lists left, right, up, down, bomb; up is towards negative z. One step of 0.05 s at 6.4
    // per second covers 0.32, and a diagonal splits that into about 0.226 on each axis.
    const struct Case {
        const char* name;
        Input input;
        int cell_x, cell_y;
        // In the sliding case z becomes -12.8 - 1.7353 = -14.5353. Contact with the wall is at
        // -14.8768 + 0.34 = -14.5368, so just 0.0015 is left and the upward step of 0.226 must be
        // refused whole.
        float offset_z;  // from the cell centre
        float expect_dx, expect_dz;
    } cases[] = {
        {"left and right together move nothing", {1, 1, 0, 0, 0}, 5, 5, 0.0f, 0.0f, 0.0f},
        {"diagonal moves 6.4 per second in total",
         {0, 1, 1, 0, 0},
         5,
         5,
         0.0f,
         0.32f / std::sqrt(2.0f),
         -0.32f / std::sqrt(2.0f)},
        {"straight moves 6.4 per second", {0, 0, 0, 1, 0}, 5, 5, 0.0f, 0.0f, 0.32f},
        // Pressed against the top border: the blocked z step still lets x through.
        {"sliding along a wall",
         {0, 1, 1, 0, 0},
         1,
         1,
         -1.7358f + 0.0005f,
         0.32f / std::sqrt(2.0f),
         0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Game g = walled_arena();
        add_idle_bot(g);
        put_player(g, c.cell_x, c.cell_y);
        g.player_z += c.offset_z;
        // Taken after the offset is applied, so the differences below measure the update alone.
        const float x0 = g.player_x, z0 = g.player_z;
        update(g, 0.05f, c.input);
        EXPECT_NEAR(g.player_x - x0, c.expect_dx, 1e-5f);
        EXPECT_NEAR(g.player_z - z0, c.expect_dz, 1e-5f);
    }
}

TEST(ArenaRules, PassableWorldEdges) {
    Game g = walled_arena();
    put_player(g, 1, 1);
    EXPECT_TRUE(passable_world(g, {-16.0f, -12.8f}));
    // The point itself is inside the edge at -20.8, but the body's radius takes it to -20.81. The
    // border wall's square, which begins at -20.3232, is within reach too.
    EXPECT_FALSE(passable_world(g, {-20.47f, 0.0f}));  // outside the arena
    // The border wall's square ends at -14.8768 in z; the body's radius is 0.34.
    EXPECT_FALSE(passable_world(g, {-16.0f, -14.8768f + 0.339f}));
    EXPECT_TRUE(passable_world(g, {-16.0f, -14.8768f + 0.341f}));
    // A bot's cell centre keeps the player 0.9 away.
    g.bots.push_back(Bot{3, 1, 1.0f, true});
    EXPECT_FALSE(passable_world(g, {column_centre(3) - 0.89f, -12.8f}));
    EXPECT_TRUE(passable_world(g, {column_centre(3) - 0.91f, -12.8f}));
    // A defeated bot stays in the list with alive cleared, so the collision check has to skip it,
    // even right on its centre.
    g.bots.back().alive = false;
    EXPECT_TRUE(passable_world(g, {column_centre(3), -12.8f}));
}

TEST(ArenaRules, FreshBombIsWalkedThroughUntilLeft) {
    Game g = walled_arena();
    add_idle_bot(g);
    put_player(g, 5, 1);
    update(g, 0.01f, Input{0, 0, 0, 0, 1});
    ASSERT_EQ(g.bombs.size(), 1u);
    EXPECT_TRUE(g.bombs[0].walk_through);
    EXPECT_FLOAT_EQ(g.bomb_cooldown, 0.25f);
    // Keeps the bomb from exploding during the walk, which lasts longer than its normal fuse
    // would.
    g.bombs[0].fuse = 100.0f;

    // Walk right: standing inside the bomb is allowed; leaving by more than 1.94 ends that.
    const Input right{0, 1, 0, 0, 0};
    while (g.player_x - column_centre(5) <= 1.94f) update(g, 0.05f, right);
    // Steps of 0.32 leave the loop on the seventh, at 2.24, since 1.92 is not yet past 1.94. The
    // same update that carries the player out must already have cleared the flag.
    EXPECT_FALSE(g.bombs[0].walk_through);
    // Back left: the bomb now blocks like a square of half-size 0.53.
    const Input left{1, 0, 0, 0, 0};
    // More steps than the way back needs. From 2.24 the player gets to 0.96; the next step would
    // end at 0.64, inside the contact distance 0.53 + 0.34 = 0.87, and is refused whole. Hence the
    // tolerance of about one step below.
    for (int i = 0; i < 40; ++i) update(g, 0.05f, left);
    EXPECT_NEAR(g.player_x, column_centre(5) + 0.53f + 0.34f, 0.33f);
    EXPECT_GE(g.player_x, column_centre(5) + 0.53f + 0.34f);
}

TEST(ArenaRules, SecondBombOnTheSameCellIsRefusedWithoutCooldown) {
    Game g = walled_arena();
    add_idle_bot(g);
    put_player(g, 5, 1);
    // With room for a second bomb and the cooldown cleared below, the occupied cell is the one
    // reason left to refuse it.
    g.max_bombs = 2;
    update(g, 0.01f, Input{0, 0, 0, 0, 1});
    g.bomb_cooldown = 0.0f;
    update(g, 0.01f, Input{0, 0, 0, 0, 1});
    EXPECT_EQ(g.bombs.size(), 1u);
    EXPECT_FLOAT_EQ(g.bomb_cooldown, 0.0f);
}

TEST(ArenaRules, ChainExplosionInOneUpdate) {
    Game g = walled_arena();
    add_idle_bot(g);
    put_player(g, 1, 9);
    // The fields are column, row, range, fuse and walk_through. This bomb reaches column 5 and
    // sets off the second there despite its 10 s fuse; that one reaches column 7 but not 8.
    g.bombs.push_back(Bomb{3, 1, 2, 0.01f, false});
    g.bombs.push_back(Bomb{5, 1, 2, 10.0f, false});
    g.bombs.push_back(Bomb{9, 3, 2, 10.0f, false});  // out of reach: stays
    update(g, 0.02f, Input{});
    ASSERT_EQ(g.bombs.size(), 1u);
    EXPECT_EQ(g.bombs[0].x, 9);
    EXPECT_TRUE(flame_at(g, 7, 1));  // reached only by the second bomb
    EXPECT_TRUE(flame_at(g, 5, 1));
    EXPECT_FALSE(flame_at(g, 8, 1));
    EXPECT_FLOAT_EQ(g.shake_amplitude, 0.55f);
}

TEST(ArenaRules, FlameStopsOnAndBreaksABlock) {
    const struct Case {
        const char* name;
        // A broken block throws 512 particles, but the total stops at 9000: starting from 8800,
        // just 200 of them are added.
        size_t particles_before;
        size_t particles_after;
    } cases[] = {{"a full burst", 0, 512}, {"capped near the limit", 8800, 9000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Game g = walled_arena();
        add_idle_bot(g);
        put_player(g, 1, 9);
        g.cells[1][4].kind = CellBlock;
        g.cells[1][4].palette_index = 2;
        Particle lasting;
        // Long enough that the filler particles outlive the update and keep their places at the
        // front of the list.
        lasting.life = 100.0f;
        g.particles.assign(c.particles_before, lasting);
        g.bombs.push_back(Bomb{3, 1, 2, 0.0f, false});
        update(g, 0.01f, Input{});
        EXPECT_EQ(g.cells[1][4].kind, CellEmpty);
        // Breaking a block changes its kind alone; the colour index stays in the cell.
        EXPECT_EQ(g.cells[1][4].palette_index, 2);
        EXPECT_TRUE(flame_at(g, 4, 1));
        EXPECT_FALSE(flame_at(g, 5, 1));
        EXPECT_TRUE(flame_at(g, 1, 1));  // the other rays run their full range
        EXPECT_EQ(g.score, 25);
        EXPECT_EQ(g.hi_score, 25);
        EXPECT_EQ(g.particles.size(), c.particles_after);
        // The first new particle follows the filler, and it must carry the colour of the broken
        // block.
        const Particle& first = g.particles[c.particles_before];
        EXPECT_EQ(first.palette_index, 2);
    }
}

TEST(ArenaRules, DebrisDelaysGrowAcrossTheVoxelBlock) {
    Game g = walled_arena();
    add_idle_bot(g);
    put_player(g, 1, 9);
    g.cells[1][4].kind = CellBlock;
    g.bombs.push_back(Bomb{3, 1, 1, 0.0f, false});
    // A step of zero still explodes a bomb whose fuse is at zero, and it leaves the new particles
    // with the delay, life and position they were created with.
    update(g, 0.0f, Input{});
    ASSERT_EQ(g.particles.size(), 512u);
    std::set<float> delays;
    for (const Particle& p : g.particles) {
        delays.insert(p.delay);
        EXPECT_GE(p.life, 0.75f);
        EXPECT_LE(p.life, 1.1f);
        EXPECT_GT(p.velocity.y, 0.0f);
    }
    // The set compares floats exactly, so voxels with equal sums must get identical delays, with
    // no random part.
    EXPECT_EQ(delays.size(), 22u);  // one per sum vx + vy + vz from 0 to 21
    EXPECT_FLOAT_EQ(*delays.rbegin(), 0.32f);
    // The last voxel has height index 7, and its centre is at (7 + 0.5) * 0.4 = 3.0; eight voxels
    // of 0.4 fill the 3.2 of a cell.
    EXPECT_FLOAT_EQ(g.particles[511].position.y, 7.5f * 0.4f);
}

TEST(ArenaRules, ParticlesWaitTheirDelayThenFlyAndExpire) {
    Game g = walled_arena();
    g.state = StateTitle;  // particles still advance outside play
    Particle p;
    p.position = glm::vec3(0.0f, 1.0f, 0.0f);
    p.velocity = glm::vec3(1.0f, 0.0f, 0.0f);
    p.delay = 0.08f;
    p.life = 0.2f;
    g.particles.push_back(p);
    update(g, 0.05f, Input{});
    EXPECT_FLOAT_EQ(g.particles[0].position.x, 0.0f);
    EXPECT_FLOAT_EQ(g.particles[0].velocity.x, 1.0f);
    update(g, 0.05f, Input{});
    // The second step uses up the remaining 0.03 of delay and then moves the particle for the
    // whole 0.05, not for the 0.02 left over. The position uses the velocity from before drag.
    EXPECT_FLOAT_EQ(g.particles[0].position.x, 0.05f);
    EXPECT_FLOAT_EQ(g.particles[0].velocity.x, 1.0f - 0.8f * 0.05f);
    // Gravity is added before drag: -9 * 0.05 = -0.45, times 0.96 gives -0.432.
    EXPECT_FLOAT_EQ(g.particles[0].velocity.y, -9.0f * 0.05f * (1.0f - 0.04f));
    update(g, 0.05f, Input{});
    update(g, 0.05f, Input{});
    update(g, 0.05f, Input{});
    update(g, 0.05f, Input{});
    // Six steps make 0.3 s, past the 0.08 of delay and 0.2 of life together.
    EXPECT_TRUE(g.particles.empty());
}

TEST(ArenaRules, BotThinkTimeFollowsTheWave) {
    // The times fit 0.82 - 0.04 * wave with a floor of 0.32: wave 5 gives 0.62, and wave 13 would
    // give 0.30 but is held at 0.32.
    const struct Case {
        int wave;
        float think;
    } cases[] = {{1, 0.78f}, {5, 0.62f}, {13, 0.32f}, {30, 0.32f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wave);
        Game g = walled_arena();
        g.wave = c.wave;
        put_player(g, 1, 1);
        g.bots.push_back(Bot{11, 9, 0.01f, true});
        update(g, 0.02f, Input{});
        // The step overruns the old think time by 0.01, and that excess is not taken off the new
        // one.
        EXPECT_NEAR(g.bots[0].think, c.think, 1e-6f);
    }
}

TEST(ArenaRules, BotsStepTowardsThePlayerAroundObstacles) {
    // Distance is counted in columns plus rows. With (4, 5) closed and the player at (1, 5), the
    // cells (6, 5), (5, 6) and (5, 4) are all 5 away, so the order decides and +x wins.
    const struct Case {
        const char* name;
        int bot_x, bot_y;
        int player_x, player_y;
        int block_x, block_y;  // -1: none
        bool flame;            // the block cell burns instead
        int expect_x, expect_y;
    } cases[] = {
        {"closer in x first", 5, 5, 1, 5, -1, -1, false, 4, 5},
        {"ties keep the order +x, -x, +y, -y", 5, 5, 3, 3, -1, -1, false, 4, 5},
        {"a block sends it the next best way", 5, 5, 1, 5, 4, 5, false, 6, 5},
        {"a flame is avoided", 5, 5, 1, 5, 4, 5, true, 6, 5},
        {"on the player's cell it still steps", 1, 1, 1, 1, -1, -1, false, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Game g = walled_arena();
        // Keeps the bot that shares the player's cell from costing a life and sending the player
        // back to the start.
        g.invulnerable = 10.0f;
        put_player(g, c.player_x, c.player_y);
        g.bots.push_back(Bot{c.bot_x, c.bot_y, 0.01f, true});
        if (c.block_x >= 0) {
            if (c.flame) {
                g.flames.push_back(Flame{c.block_x, c.block_y, 5.0f});
            } else {
                g.cells[c.block_y][c.block_x].kind = CellBlock;
            }
        }
        update(g, 0.02f, Input{});
        EXPECT_EQ(g.bots[0].x, c.expect_x);
        EXPECT_EQ(g.bots[0].y, c.expect_y);
    }
}

TEST(ArenaRules, BotHurtsOnlyWhenItsThinkTimeRunsOut) {
    Game g = walled_arena();
    put_player(g, 5, 5);
    g.player_x += 1.2f;                       // still in cell (5, 5), clear of the bot's 0.9
    g.bots.push_back(Bot{5, 5, 0.5f, true});  // walled in by the four blocks
    g.cells[4][5].kind = CellBlock;
    g.cells[6][5].kind = CellBlock;
    g.cells[5][6].kind = CellBlock;
    g.cells[5][4].kind = CellBlock;
    // Leaves 0.4 of the think time, so sharing the cell does no harm yet; the next step of 0.45
    // runs it out.
    update(g, 0.1f, Input{});
    EXPECT_EQ(g.lives, 3);
    update(g, 0.45f, Input{});
    EXPECT_EQ(g.lives, 2);
    // The full 2.0 remains, as does the full shake time below: the step that causes the hit does
    // not also count them down.
    EXPECT_FLOAT_EQ(g.invulnerable, 2.0f);
    EXPECT_FLOAT_EQ(g.player_x, player_start_x);
    EXPECT_FLOAT_EQ(g.shake_amplitude, 3.0f);
    EXPECT_FLOAT_EQ(g.shake_left, 0.58f);
}

TEST(ArenaRules, FlameHurtsWhenSetNotWhileBurning) {
    Game g = walled_arena();
    add_idle_bot(g);
    put_player(g, 3, 1);
    g.flames.push_back(Flame{3, 1, 0.5f});
    update(g, 0.01f, Input{});
    EXPECT_EQ(g.lives, 3);  // standing in a burning flame does no harm
    // Setting a flame harms the player at once, without an update. The cell already burns, so its
    // entry is renewed to 0.55 s instead of a second one being added.
    add_flame(g, 3, 1);
    EXPECT_EQ(g.lives, 2);
    EXPECT_EQ(g.flames.size(), 1u);
    EXPECT_FLOAT_EQ(g.flames[0].time_left, 0.55f);
    add_flame(g, -1, 3);  // outside the grid: ignored
    EXPECT_EQ(g.flames.size(), 1u);
}

TEST(ArenaRules, LastLifeLostWithTheLastBotEndsTheGame) {
    Game g = walled_arena();
    g.lives = 1;
    put_player(g, 3, 1);
    g.bots.push_back(Bot{5, 1, 100.0f, true});
    // The blast hits the player in the bomb's own cell and the bot two cells away in the same
    // update, so game over and a cleared arena compete; game over must win.
    g.bombs.push_back(Bomb{3, 1, 2, 0.0f, false});
    update(g, 0.01f, Input{});
    EXPECT_FALSE(g.bots[0].alive);
    EXPECT_EQ(g.lives, 0);
    EXPECT_EQ(g.state, StateGameOver);
    EXPECT_EQ(g.score, 250);
    EXPECT_EQ(g.hi_score, 250);
    // Longer than the two-second pause after a cleared arena, so a wave wrongly left pending would
    // start here.
    update(g, 3.0f, Input{});
    EXPECT_EQ(g.state, StateGameOver);
    EXPECT_EQ(g.wave, 1);
}

TEST(ArenaRules, ClearedArenaStartsTheNextWaveAfterTwoSeconds) {
    Game g = walled_arena();
    put_player(g, 1, 1);
    g.bots.push_back(Bot{5, 1, 100.0f, true});
    g.bombs.push_back(Bomb{5, 2, 1, 0.0f, false});
    g.bomb_range = 3;
    g.score = 10;
    update(g, 0.01f, Input{});
    ASSERT_EQ(g.state, StateCleared);
    EXPECT_FLOAT_EQ(g.state_timer, 2.0f);
    // 38 steps make 1.9 s and three more make 2.05 s, which keeps both checks clear of rounding at
    // exactly 2.0.
    for (int i = 0; i < 38; ++i) update(g, 0.05f, Input{});
    EXPECT_EQ(g.state, StateCleared);
    for (int i = 0; i < 3; ++i) update(g, 0.05f, Input{});
    EXPECT_EQ(g.state, StatePlaying);
    EXPECT_EQ(g.wave, 2);
    EXPECT_EQ(g.bots.size(), 5u);
    // Upgrades carry over to the next wave, and so does the score: 10 + 250 for the bot.
    EXPECT_EQ(g.bomb_range, 3);
    EXPECT_EQ(g.score, 260);
}

TEST(ArenaRules, PickupsRaiseRangeOrBombs) {
    Game g = walled_arena();
    add_idle_bot(g);
    put_player(g, 5, 5);
    // The third field is the kind: 0 raises the range, 1 the number of bombs. The pickup in
    // another cell sits between the two collected ones, so removal must not skip or drop a
    // neighbour.
    g.pickups.push_back(Pickup{5, 5, 0, 0.0f});
    g.pickups.push_back(Pickup{6, 5, 1, 0.0f});
    g.pickups.push_back(Pickup{5, 5, 1, 0.0f});
    update(g, 0.01f, Input{});
    EXPECT_EQ(g.bomb_range, 3);
    EXPECT_EQ(g.max_bombs, 2);
    EXPECT_EQ(g.score, 200);
    ASSERT_EQ(g.pickups.size(), 1u);
    EXPECT_EQ(g.pickups[0].x, 6);
    // A pickup's time runs at three times the game's: 0.01 s adds 0.03.
    EXPECT_FLOAT_EQ(g.pickups[0].time, 0.03f);
}

TEST(ArenaRules, TitleAndGameOverOnlyAdvanceTimers) {
    for (int state : {StateTitle, StateGameOver}) {
        SCOPED_TRACE(state);
        Game g = walled_arena();
        g.state = state;
        put_player(g, 5, 5);
        // A spent fuse under the player, together with the left and bomb keys below, would show at
        // once if any rule of play ran in these states.
        g.bombs.push_back(Bomb{5, 5, 2, 0.0f, false});
        g.invulnerable = 1.0f;
        update(g, 0.05f, Input{1, 0, 0, 0, 1});
        EXPECT_FLOAT_EQ(g.time, 0.05f);
        EXPECT_FLOAT_EQ(g.invulnerable, 0.95f);
        EXPECT_EQ(g.bombs.size(), 1u);
        EXPECT_FLOAT_EQ(g.player_x, column_centre(5));
    }
}

TEST(ArenaRules, AutoplayHoldsOneDirectionAndBombsEveryTwoSeconds) {
    // The direction goes right, down, left, up and then round again. The bomb key is down at 0 and
    // just after 6 s, a multiple of two, but not at the times between.
    const struct Case {
        float time;
        Input expect;
    } cases[] = {
        {0.0f, {0, 1, 0, 0, 1}}, {1.5f, {0, 0, 0, 1, 0}},  {3.0f, {1, 0, 0, 0, 0}},
        {4.3f, {0, 0, 1, 0, 0}}, {6.01f, {0, 1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        Game g;
        g.time = c.time;
        Input in = autoplay_input(g);
        EXPECT_EQ(in.left, c.expect.left);
        EXPECT_EQ(in.right, c.expect.right);
        EXPECT_EQ(in.up, c.expect.up);
        EXPECT_EQ(in.down, c.expect.down);
        EXPECT_EQ(in.bomb, c.expect.bomb);
    }
}

// Checks the collision rule independently of the game's own test: it clamps the player's centre to
// each solid square of half-size 1.1232 to find the nearest point, then compares the squared
// distance with 0.34 * 0.34 = 0.1156. Mere touching does not count as overlap.
bool overlaps_solid(const Game& g) {
    for (int r = 0; r < grid_rows; ++r) {
        for (int c = 0; c < grid_columns; ++c) {
            if (g.cells[r][c].kind == CellEmpty) continue;
            float nx =
                std::clamp(g.player_x, column_centre(c) - 1.1232f, column_centre(c) + 1.1232f);
            float nz = std::clamp(g.player_z, row_centre(r) - 1.1232f, row_centre(r) + 1.1232f);
            float dx = g.player_x - nx, dz = g.player_z - nz;
            if (dx * dx + dz * dz < 0.1156f) return true;
        }
    }
    return false;
}

TEST(ArenaRules, RandomPlayKeepsEveryInvariant) {
    Game g;
    g.random.seed(31);
    reset_game(g);
    // Keys and steps come from a generator of their own with a fixed seed, so the input does not
    // shift with the game's draws and a failing step number can be reached again.
    std::mt19937 input_random(7);
    std::uniform_int_distribution<int> key(0, 9);
    std::uniform_real_distribution<float> step(0.0f, 0.05f);
    int waves_seen = 1;
    int resets = 0;
    for (int i = 0; i < 100000; ++i) {
        // The restart comes before the record is taken, so its reset of score and wave is never
        // compared with the old game.
        if (g.state == StateGameOver) {
            reset_game(g);
            ++resets;
        }
        Input in;
        // Each direction is down in about three steps of ten and the bomb in two, so opposite keys
        // also meet.
        in.left = key(input_random) < 3;
        in.right = key(input_random) < 3;
        in.up = key(input_random) < 3;
        in.down = key(input_random) < 3;
        in.bomb = key(input_random) < 2;

        // What the checks compare with (not the whole record: the particles are many).
        struct Before {
            uint8_t kinds[grid_rows][grid_columns];
            std::vector<bool> alive;
            size_t pickups;
            int score, wave;
        } before;
        for (int r = 0; r < grid_rows; ++r) {
            for (int c = 0; c < grid_columns; ++c) before.kinds[r][c] = g.cells[r][c].kind;
        }
        for (const Bot& bot : g.bots) before.alive.push_back(bot.alive);
        before.pickups = g.pickups.size();
        before.score = g.score;
        before.wave = g.wave;
        update(g, step(input_random), in);

        ASSERT_FALSE(overlaps_solid(g)) << "step " << i;
        ASSERT_LE(g.particles.size(), static_cast<size_t>(max_particles));
        for (const Bot& bot : g.bots) {
            if (bot.alive) {
                ASSERT_EQ(g.cells[bot.y][bot.x].kind, CellEmpty) << "step " << i;
            }
        }
        ASSERT_GE(g.hi_score, g.score);
        // A new wave replaces the cells and the bots, so the old record no longer matches them by
        // index; just the score can be compared, and starting a wave must not change it.
        if (g.wave != before.wave) {
            ++waves_seen;
            ASSERT_EQ(g.score, before.score);
            continue;
        }
        // Every point comes from a broken block, a defeated bot or a collected pickup.
        int blocks = 0;
        for (int r = 0; r < grid_rows; ++r) {
            for (int c = 0; c < grid_columns; ++c) {
                blocks += before.kinds[r][c] == CellBlock && g.cells[r][c].kind == CellEmpty;
            }
        }
        int bots = 0;
        for (size_t b = 0; b < g.bots.size(); ++b) bots += before.alive[b] && !g.bots[b].alive;
        // What remains after 25 per block and 250 per bot must be whole pickups of 100: a gain of
        // 125 with one block broken leaves 100, one pickup.
        const int rest = g.score - before.score - 25 * blocks - 250 * bots;
        ASSERT_GE(rest, 0) << "step " << i;
        ASSERT_EQ(rest % 100, 0) << "step " << i;
        // Broken blocks are added to the bound to allow for a pickup that appears and is collected
        // within the same update.
        ASSERT_LE(rest / 100, static_cast<int>(before.pickups) + blocks) << "step " << i;
    }
    // The run got somewhere: waves were cleared or games were lost and restarted.
    EXPECT_GT(waves_seen + resets, 1);
}

}  // namespace
}  // namespace fusegrid
