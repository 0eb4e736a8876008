// model_animation_test.cpp: property animation values and matrices, blends, visibility
// conditions, the property setter, and deep condition trees.
#include "assets/model3d.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <limits>

namespace tv::test {
namespace {

// Sets only the type, the property and a single object name. Factor, offset, axis, centre and
// limits keep the ModelAnimation defaults, so a test overrides just the fields it checks.
ModelAnimation animation(int type, const std::string& property, const std::string& object) {
    ModelAnimation a;
    a.type = type;
    a.property = property;
    a.objects = {object};
    return a;
}

// `value` is the right-hand side of the comparison; type 0 only asks whether the property is
// non-zero, so those calls leave it at its default.
ModelCondition compare(uint32_t type, const std::string& property, float value = 0.0f) {
    ModelCondition c;
    c.type = type;
    c.property = property;
    c.value = value;
    return c;
}

ModelCondition logical(uint32_t type, std::vector<ModelCondition> operands) {
    ModelCondition c;
    c.type = type;
    c.conditions = std::move(operands);
    return c;
}

// A not node over `operand`, moved in (a braced list would copy the whole subtree).
ModelCondition negate(ModelCondition operand) {
    // The operand has to be moved at each level: the deep-tree test wraps one tree 200000 times,
    // and copying the growing subtree on every wrap would make that quadratic.
    ModelCondition c;
    c.type = 9;
    c.conditions.push_back(std::move(operand));
    return c;
}

ModelPart part(const std::string& name) {
    ModelPart p;
    p.name = name;
    return p;
}

TEST(ModelAnimation, ValuesFromFactorsAndTables) {
    ModelAnimation a;
    a.factor = 2.0f;
    a.offset = 1.0f;
    // Without a table the result is value * factor + offset: 3 * 2 + 1 = 7.
    EXPECT_FLOAT_EQ(detail::animation_value(a, 3.0f), 7.0f);
    // Factor and offset are still 2 and 1 here, yet an input of 5 must give 45, half way between
    // the rows, so a table replaces them instead of combining with them.
    a.interpolation = {{0, 0}, {10, 90}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x, y;
    };
    // Inputs outside the table clamp to its first or last row, and NaN lands on the last row.
    for (const Case& c : {Case{-5, 0}, Case{5, 45}, Case{20, 90}, Case{10, 90}, Case{nan, 90}})
        EXPECT_FLOAT_EQ(detail::animation_value(a, c.x), c.y) << c.x;
    a.interpolation = {{0, 0}, {1, 10}, {2, 30}};
    EXPECT_FLOAT_EQ(detail::animation_value(a, 1.0f), 10.0f);  // an interior input
    EXPECT_FLOAT_EQ(detail::animation_value(a, 1.5f), 20.0f);
    // A single row has no segment to interpolate over, so its value is returned for inputs below,
    // at and above it.
    a.interpolation = {{4, 7}};
    for (float x : {-1.0f, 4.0f, 9.0f}) {
        EXPECT_FLOAT_EQ(detail::animation_value(a, x), 7.0f);
    }
}

TEST(ModelAnimation, TransformsInListOrder) {
    Model m;
    ModelAnimation r = animation(0, "angle", "p");
    r.center = glm::vec3(1, 0, 0);
    r.axis = glm::vec3(0, 0, 2);  // normalised for rotation
    m.animations.push_back(r);
    ASSERT_TRUE(set_model_property(&m, "angle", 90.0f));
    // Worked through: (2,0,0) relative to the centre (1,0,0) is (1,0,0); 90 degrees about z turns
    // it into (0,1,0); adding the centre back gives (1,1,0).
    const glm::vec4 q = detail::model_animation_transform(m, part("p")) * glm::vec4(2, 0, 0, 1);
    EXPECT_NEAR(q.x, 1.0f, 1e-5f);
    EXPECT_NEAR(q.y, 1.0f, 1e-5f);
    EXPECT_NEAR(q.z, 0.0f, 1e-5f);
    EXPECT_EQ(detail::model_animation_transform(m, part("other")), glm::mat4(1.0f));
    // Object names are matched case-sensitively, so "P" gets the identity just like an unrelated
    // name.
    EXPECT_EQ(detail::model_animation_transform(m, part("P")), glm::mat4(1.0f));

    // A second animation acts after the first: B * A.
    ModelAnimation t = animation(1, "", "p");  // no property: reads 0, moves by the offset
    t.axis = glm::vec3(0, 2, 0);               // not normalised for translation
    // The distance is the value times the unnormalised axis: 3 * (0,2,0) = (0,6,0), which is what
    // b_matrix holds.
    t.offset = 3.0f;
    m.animations.push_back(t);
    const glm::mat4 a_matrix =
        glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)) *
        glm::rotate(glm::mat4(1.0f), 90.0f * 0.017453292f, glm::vec3(0, 0, 1)) *
        glm::translate(glm::mat4(1.0f), glm::vec3(-1, 0, 0));
    const glm::mat4 b_matrix = glm::translate(glm::mat4(1.0f), glm::vec3(0, 6, 0));
    const glm::mat4 got = detail::model_animation_transform(m, part("p"));
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) {
            // glm indexes column first. The order shows in the last column: B * A ends in the
            // translation (1,5,0), while A * B would end in (-5,-1,0).
            EXPECT_NEAR(got[c][k], (b_matrix * a_matrix)[c][k], 1e-5f);
        }

    // A spin whose speed is zero keeps the constant angle of its offset; tables are ignored.
    Model s;
    ModelAnimation spin = animation(2, "rpm", "p");
    spin.factor = 0.0f;
    spin.offset = 90.0f;
    spin.axis = glm::vec3(0, 0, 1);
    // Were the table consulted, its only value, 45, would replace the zero speed or the 90 degree
    // offset, and the quarter turn expected below would fail.
    spin.interpolation = {{0, 45}};
    s.animations.push_back(spin);
    const glm::vec4 turned =
        detail::model_animation_transform(s, part("p")) * glm::vec4(1, 0, 0, 1);
    EXPECT_NEAR(turned.x, 0.0f, 1e-5f);
    EXPECT_NEAR(turned.y, 1.0f, 1e-5f);
}

TEST(ModelAnimation, BlendsAndMaterialAlpha) {
    Model m;
    ModelPart p = part("p");
    p.material.colour.a = 51;
    // With no blend animation the alpha comes from the material: 51 / 255 = 0.2.
    EXPECT_FLOAT_EQ(detail::model_animation_alpha(m, p), 0.2f);
    ModelAnimation first = animation(3, "a", "p");
    first.offset = 0.9f;
    ModelAnimation second = animation(3, "b", "p");
    // "b" has not been set and reads 0, so the minimum lifts the result to 0.3. The last matching
    // blend replaces both the first one's 0.9 and the material's 0.2; nothing is multiplied
    // together.
    second.minimum = 0.3f;
    second.maximum = 0.6f;
    m.animations = {first, second};
    EXPECT_FLOAT_EQ(detail::model_animation_alpha(m, p), 0.3f);  // the later one, clamped up
    ASSERT_TRUE(set_model_property(&m, "b", 5.0f));
    EXPECT_FLOAT_EQ(detail::model_animation_alpha(m, p), 0.6f);
    // "b" is still 5, so the result shows the order of the clamps: the minimum is applied first
    // and the maximum last. The other order would give 0.8.
    m.animations[1].minimum = 0.8f;  // minimum above maximum yields the maximum
    EXPECT_FLOAT_EQ(detail::model_animation_alpha(m, p), 0.6f);
    EXPECT_FLOAT_EQ(detail::model_animation_alpha(m, part("q")), 1.0f);
}

TEST(ModelAnimation, ConditionsAndVisibility) {
    Model m;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Written straight into the map because set_model_property would refuse both entries: nothing
    // in this model uses the names, and NaN is not finite.
    m.properties = {{"x", 2.0f}, {"n", nan}};
    struct Case {
        const char* name;
        ModelCondition c;
        bool result;
    };
    // Types 0 to 6 compare a property, 7 to 9 combine operands. NaN follows IEEE rules: ordered
    // comparisons fail, "not equal" holds, and it counts as set because it differs from zero. A
    // not without operands is false instead of the negation of something empty, and so is an
    // unknown type.
    const Case cases[] = {
        {"set", compare(0, "x"), true},
        {"unset reads 0", compare(0, "missing"), false},
        {"less", compare(1, "x", 3), true},
        {"greater", compare(2, "x", 3), false},
        {"equal", compare(3, "x", 2), true},
        {"not equal", compare(4, "x", 2), false},
        {"less or equal", compare(5, "x", 2), true},
        {"greater or equal", compare(6, "x", 2.5f), false},
        {"NaN less", compare(1, "n", 3), false},
        {"NaN not equal", compare(4, "n", 3), true},
        {"NaN set", compare(0, "n"), true},
        {"empty and", logical(7, {}), true},
        {"empty or", logical(8, {}), false},
        {"and", logical(7, {compare(0, "x"), compare(1, "x", 1)}), false},
        {"or", logical(8, {compare(1, "x", 1), compare(0, "x")}), true},
        {"not reads its first operand only", logical(9, {compare(0, "x"), compare(0, "missing")}),
         false},
        {"not without operands", logical(9, {}), false},
        {"unknown type", compare(10, "x"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::evaluate_condition(c.c, m), c.result) << c.name;
    }

    ModelVisibility rule;
    rule.objects = {"p"};
    rule.condition = compare(2, "x", 1);
    m.visibility.push_back(rule);
    ModelPart p = part("p");
    EXPECT_TRUE(detail::model_part_visible(m, p));
    // push_back stored a copy, so changing `rule` here leaves the first rule (2 > 1, true) in
    // place and adds a second one (2 > 5, false) beside it.
    rule.condition = compare(2, "x", 5);
    m.visibility.push_back(rule);  // every rule naming the part must hold
    EXPECT_FALSE(detail::model_part_visible(m, p));
    EXPECT_TRUE(detail::model_part_visible(m, part("q")));
    ModelPart hidden = part("q");
    // The part's own flag is enough to hide it, even though no rule names "q".
    hidden.visible = false;
    EXPECT_FALSE(detail::model_part_visible(m, hidden));
}

TEST(ModelAnimation, SetProperty) {
    Model m;
    m.animations.push_back(animation(0, "used", "p"));
    ModelVisibility rule;
    rule.objects = {"p"};
    // "deep" appears only inside a not inside an and, so accepting it requires the search for
    // users of a property to descend through nested conditions.
    rule.condition = logical(7, {logical(9, {compare(0, "deep")})});
    m.visibility.push_back(rule);
    EXPECT_TRUE(set_model_property(&m, "used", 1.0f));
    EXPECT_TRUE(set_model_property(&m, "deep", 2.0f));
    EXPECT_FLOAT_EQ(m.properties["deep"], 2.0f);
    const std::string bad = "set_model_property requires a model, property name and finite value";
    // The value is checked before anything is stored, so the earlier 2 must survive the rejected
    // call. A null model, an empty name and a non-finite value share one message.
    EXPECT_FALSE(set_model_property(&m, "deep", std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(last_error(), bad);
    EXPECT_FLOAT_EQ(m.properties["deep"], 2.0f);
    EXPECT_FALSE(set_model_property(&m, "deep", std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(set_model_property(&m, "", 1.0f));
    EXPECT_FALSE(set_model_property(nullptr, "used", 1.0f));
    EXPECT_EQ(last_error(), bad);
    // The size is compared because a rejected name must not leave a new entry in the map.
    const size_t before = m.properties.size();
    EXPECT_FALSE(set_model_property(&m, "nobody", 1.0f));
    EXPECT_EQ(last_error(), "Model has no animation using property: nobody");
    EXPECT_EQ(m.properties.size(), before);
}

TEST(ModelAnimation, DeepConditionTreesNeitherEvaluateNorFreeByRecursion) {
    Model m;
    m.properties["x"] = 1.0f;
    ModelCondition root = compare(0, "x");
    // The number of nots is even and the innermost condition is true, so a full evaluation would
    // give true; false can only come from the depth limit. The tree is also destroyed when the
    // test ends, where freeing it one call per level could exhaust the stack.
    for (int i = 0; i < 200000; ++i) root = negate(std::move(root));
    // Past the depth any reader builds, evaluation stops and gives false.
    EXPECT_FALSE(detail::evaluate_condition(root, m));
    ModelCondition copy = logical(7, {});
    // Again an even number of nots over something true (an empty and), so false shows that 64
    // nested nots already exceed the limit.
    for (int i = 0; i < 64; ++i) copy = negate(std::move(copy));
    EXPECT_FALSE(detail::evaluate_condition(copy, m));
}
}  // namespace
}  // namespace tv::test
