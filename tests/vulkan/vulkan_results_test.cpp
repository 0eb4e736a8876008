// vulkan_results_test.cpp: the one reading of a Vulkan result, in each of its forms.
#include "backends/vulkan/vulkan_context.h"

#include <gtest/gtest.h>

#include <string>

namespace tv::test {
namespace {

using namespace detail;

TEST(VulkanResults, EachFormAcceptsOnlyWhatItNames) {
    struct Case {
        const char* name;
        VkResult result;
        bool ok, ok_or_suboptimal;
    };
    // VK_SUBOPTIMAL_KHR and VK_NOT_READY are positive codes, not errors, so a check for negative
    // values alone would fail these rows; only the suboptimal row tells the two columns apart.
    const Case cases[] = {
        {"success", VK_SUCCESS, true, true},
        {"suboptimal", VK_SUBOPTIMAL_KHR, false, true},
        {"not ready", VK_NOT_READY, false, false},
        {"out of date", VK_ERROR_OUT_OF_DATE_KHR, false, false},
        {"device lost", VK_ERROR_DEVICE_LOST, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vk_ok(c.result), c.ok);
        // Seeded with text so that a success which clears or overwrites the message is caught too.
        std::string error = "earlier";
        EXPECT_EQ(vk_ok(c.result, "Unable to do it.", error), c.ok);
        EXPECT_EQ(error, c.ok ? "earlier" : "Unable to do it.");
        // Seeded again because a refused result has just replaced it: suboptimal leaves "Unable to
        // do it." here, yet must keep "earlier" below.
        error = "earlier";
        EXPECT_EQ(vk_ok_or_suboptimal(c.result, std::string("Unable to show it."), error),
                  c.ok_or_suboptimal);
        EXPECT_EQ(error, c.ok_or_suboptimal ? "earlier" : "Unable to show it.");
    }
}

}  // namespace
}  // namespace tv::test
