// ringed_set_test.cpp: the ringed set against a fence the test holds back, which no GPU run can
// do: contents wait in the ring, move on while the own buffer is read, and come home once free.
#include "core/ringed_set.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using tv::detail::RingedContents;
using tv::detail::RingedCopies;
using tv::detail::RingedKind;
using tv::detail::RingedSet;
using tv::detail::UploadRing;

// Own buffers and ring blocks in host memory; the device has passed `completed`.
class HostCopies final : public RingedCopies {
public:
    UploadRing upload{256};
    std::vector<std::vector<uint8_t>> blocks;
    std::map<std::pair<RingedKind, uint32_t>, RingedContents> contents_of;
    std::map<std::pair<RingedKind, uint32_t>, std::string> own;
    uint64_t completed = 0;

    UploadRing& ring() override { return upload; }
    RingedContents* contents(RingedKind kind, uint32_t id) override {
        auto it = contents_of.find({kind, id});
        return it == contents_of.end() ? nullptr : &it->second;
    }
    bool write_own(RingedKind kind, uint32_t id, const void* data, uint64_t bytes) override {
        own[{kind, id}].assign(static_cast<const char*>(data), bytes);
        return true;
    }
    bool place(uint64_t bytes, UploadRing::Slice& at, uint8_t*& data) override {
        if (!upload.place_or_grow(bytes, 16, at, [&](uint64_t size) {
                blocks.emplace_back(size);
                return true;
            }))
            return false;
        data = blocks[at.block].data() + at.offset;
        return true;
    }
    const uint8_t* ring_data(const UploadRing::Slice& at) override {
        return blocks[at.block].data() + at.offset;
    }
    void retire() override { upload.retire(completed); }

    // Ends the open frame under fence value `ticket` and starts the next one.
    void next_frame(RingedSet& set, uint64_t ticket) {
        upload.close_frame(ticket);
        retire();
        set.carry(*this);
    }
    std::string in_ring(RingedKind kind, uint32_t id) {
        const RingedContents& c = contents_of[{kind, id}];
        return std::string(reinterpret_cast<const char*>(ring_data(c.slice)), c.bytes);
    }
};

bool write(RingedSet& set, HostCopies& host, RingedKind kind, uint32_t id, const std::string& s) {
    return set.write(host, kind, id, host.contents_of[{kind, id}], s.data(), s.size());
}

TEST(RingedSet, ContentsWaitInTheRingWhileAPendingFrameReadsTheOwnBuffer) {
    RingedSet set;
    HostCopies host;
    const auto mesh = std::make_pair(RingedKind::mesh, 1u);
    const auto instances = std::make_pair(RingedKind::instances, 1u);
    // Nothing reads the buffers yet: written in place.
    ASSERT_TRUE(write(set, host, RingedKind::mesh, 1, "old vertices"));
    ASSERT_TRUE(write(set, host, RingedKind::instances, 1, "old instances"));
    EXPECT_EQ(host.own[mesh], "old vertices");
    EXPECT_FALSE(host.contents_of[mesh].in_ring);

    // Frame 1 draws both; their updates wait in the ring.
    host.contents_of[mesh].note_draw(host.upload);
    host.contents_of[instances].note_draw(host.upload);
    ASSERT_TRUE(write(set, host, RingedKind::mesh, 1, "new vertices"));
    ASSERT_TRUE(write(set, host, RingedKind::instances, 1, "new instances"));
    EXPECT_EQ(host.own[mesh], "old vertices");
    EXPECT_TRUE(host.contents_of[mesh].in_ring);

    // Frames 1 and 2 still run: the contents move on into frame 3's part of the ring.
    host.next_frame(set, 1);
    host.next_frame(set, 2);
    EXPECT_EQ(host.contents_of[mesh].ring_frame, host.upload.open_frame());
    EXPECT_EQ(host.in_ring(RingedKind::mesh, 1), "new vertices");
    EXPECT_EQ(host.own[mesh], "old vertices");

    // The instance buffer is destroyed: it leaves the set and its own buffer is never written.
    set.forget(RingedKind::instances, 1);

    // The device passes frame 1, and a write finds the own buffer free without a frame start.
    host.completed = 1;
    ASSERT_TRUE(write(set, host, RingedKind::mesh, 1, "newest vertices"));
    EXPECT_EQ(host.own[mesh], "newest vertices");
    EXPECT_FALSE(host.contents_of[mesh].in_ring);
    host.next_frame(set, 3);
    EXPECT_EQ(host.own[instances], "old instances");
}

TEST(RingedSet, TheCarryBringsContentsHomeOnceTheirReaderHasPassed) {
    RingedSet set;
    HostCopies host;
    const auto mesh = std::make_pair(RingedKind::mesh, 7u);
    host.contents_of[mesh].note_draw(host.upload);
    ASSERT_TRUE(write(set, host, RingedKind::mesh, 7, "placed"));
    host.next_frame(set, 1);
    EXPECT_TRUE(host.contents_of[mesh].in_ring);
    host.completed = 1;
    host.next_frame(set, 2);
    EXPECT_EQ(host.own[mesh], "placed");
    EXPECT_FALSE(host.contents_of[mesh].in_ring);
    // Home again, it is no longer carried: a later change of its ring bytes stays in the ring.
    host.own[mesh] = "kept";
    host.contents_of[mesh].in_ring = true;
    host.next_frame(set, 3);
    EXPECT_EQ(host.own[mesh], "kept");
}

}  // namespace
