// upload_ring_test.cpp: places, growth and retirement of the per-frame upload ring both GPU
// backends share, and when a buffer's own storage may be written.
#include "core/upload_ring.h"

#include <gtest/gtest.h>

namespace {

using tv::detail::RingedContents;
using tv::detail::UploadRing;

// Places as a backend does: a new block when the ring has no room.
UploadRing::Slice place(UploadRing& ring, uint64_t size, uint64_t alignment = 16) {
    UploadRing::Slice slice;
    EXPECT_TRUE(ring.place_or_grow(size, alignment, slice, [](uint64_t) { return true; }));
    return slice;
}

TEST(UploadRing, PlacesAlignedWithinOneFrameAndGrowsWhenFull) {
    UploadRing ring(1024);
    UploadRing::Slice a = place(ring, 100);
    UploadRing::Slice b = place(ring, 10, 256);
    EXPECT_EQ(a.block, 0u);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(b.block, 0u);
    EXPECT_EQ(b.offset, 256u);
    // No room left in the block: a second one, and data larger than a block gets one its size.
    UploadRing::Slice c = place(ring, 900);
    EXPECT_EQ(c.block, 1u);
    UploadRing::Slice d = place(ring, 5000);
    EXPECT_EQ(d.block, 2u);
    EXPECT_GE(ring.block_bytes(2), 5000u);
    EXPECT_EQ(ring.blocks(), 3u);
    UploadRing::Slice none;
    EXPECT_FALSE(ring.place(0, 16, none));
    EXPECT_FALSE(ring.place(16, 3, none));
}

TEST(UploadRing, GrowsOnlyByABlockTheBackendMade) {
    UploadRing ring(1024);
    UploadRing::Slice slice;
    int asked = 0;
    // A block the device would not give: nothing is added, and the next request asks again.
    EXPECT_FALSE(ring.place_or_grow(100, 16, slice, [&](uint64_t bytes) {
        EXPECT_EQ(bytes, 1024u);
        ++asked;
        return false;
    }));
    EXPECT_EQ(ring.blocks(), 0u);
    // An invalid request never asks for a block.
    EXPECT_FALSE(ring.place_or_grow(0, 16, slice, [&](uint64_t) { return ++asked, true; }));
    EXPECT_FALSE(ring.place_or_grow(16, 3, slice, [&](uint64_t) { return ++asked, true; }));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(ring.place_or_grow(100, 16, slice, [&](uint64_t) { return ++asked, true; }));
    EXPECT_EQ(ring.blocks(), 1u);
    EXPECT_EQ(slice.block, 0u);
    // Room in the block: placed without asking.
    EXPECT_TRUE(ring.place_or_grow(100, 16, slice, [&](uint64_t) { return ++asked, true; }));
    EXPECT_EQ(asked, 2);
}

TEST(UploadRing, BlocksComeBackOnlyOnceTheirFrameHasPassed) {
    UploadRing ring(1024);
    const uint64_t first = ring.open_frame();
    place(ring, 1000);
    ring.close_frame(7);
    EXPECT_TRUE(ring.frame_pending(first));
    // The frame after cannot reuse the block while the device has not passed ticket 7.
    ring.retire(6);
    UploadRing::Slice s;
    EXPECT_FALSE(ring.place(1000, 16, s));
    ring.add_block(1024);
    EXPECT_TRUE(ring.place(1000, 16, s));
    EXPECT_EQ(s.block, 1u);
    ring.close_frame(8);
    ring.retire(8);
    EXPECT_FALSE(ring.frame_pending(first));
    // A steady frame now reuses what there is: no block is added.
    for (uint64_t ticket = 9; ticket < 20; ++ticket) {
        EXPECT_TRUE(ring.place(1000, 16, s));
        EXPECT_TRUE(ring.place(1000, 16, s));
        ring.close_frame(ticket);
        ring.retire(ticket);
    }
    EXPECT_EQ(ring.blocks(), 2u);
}

TEST(UploadRing, OwnStorageIsWritableWhenNoPendingFrameDrewFromIt) {
    UploadRing ring;
    RingedContents contents;
    EXPECT_TRUE(contents.own_writable(ring));
    contents.note_draw(ring);
    EXPECT_FALSE(contents.own_writable(ring));  // drawn from in the open frame
    ring.close_frame(3);
    EXPECT_FALSE(contents.own_writable(ring));
    ring.retire(3);
    EXPECT_TRUE(contents.own_writable(ring));
    // While the contents live in the ring a draw does not read the own buffer.
    contents.placed(ring, place(ring, 64));
    contents.note_draw(ring);
    EXPECT_TRUE(contents.own_writable(ring));
    EXPECT_EQ(contents.carry(ring), RingedContents::Carry::to_own);
}

TEST(UploadRing, CarryMovesContentsOnUntilTheOwnBufferIsFree) {
    UploadRing ring;
    RingedContents contents;
    contents.note_draw(ring);  // frame 1 draws from the own buffer, then updates it
    contents.placed(ring, place(ring, 64));
    EXPECT_EQ(contents.carry(ring), RingedContents::Carry::stay);
    ring.close_frame(1);
    // Frame 1 still runs: the contents move on with the open frame.
    ring.retire(0);
    EXPECT_EQ(contents.carry(ring), RingedContents::Carry::move);
    ring.close_frame(2);
    ring.retire(1);
    EXPECT_EQ(contents.carry(ring), RingedContents::Carry::to_own);
    contents.in_ring = false;
    EXPECT_EQ(contents.carry(ring), RingedContents::Carry::stay);
}

}  // namespace
