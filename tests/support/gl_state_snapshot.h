// gl_state_snapshot.h: the OpenGL state that backend operations promise to leave as found,
// captured before and after an operation and compared field by field.
#pragma once

#include <string>
#include <vector>

namespace tv::test {

struct GLStateSnapshot {
    // Name and value of every captured item, in a fixed order.
    std::vector<std::pair<std::string, std::string>> items;
};

GLStateSnapshot capture_gl_state();

// The names of the items that differ ("name: before -> after"), empty when none do.
std::vector<std::string> gl_state_differences(const GLStateSnapshot& before,
                                              const GLStateSnapshot& after);

}  // namespace tv::test
