// model_animation_io_test.cpp: PropertyList XML wrappers (geometry, animation elements and
// their diagnostics) and the animation JSON reader and its byte-exact writer.
#include "assets/model_animation_io.h"

#include "core/error.h"
#include "fx3d/surface3d_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace tv::test {
namespace {
namespace fs = std::filesystem;

// Frees a model through destroy_model, so a raw pointer returned by the loader is released even
// when a failing ASSERT leaves the test early. unique_ptr skips the deleter for null, so a refused
// load can be wrapped without a check.
struct ModelDeleter {
    void operator()(Model* m) const { destroy_model(m); }
};
using ModelPtr = std::unique_ptr<Model, ModelDeleter>;

// The process id in the name keeps test programs that run at the same time out of each other's
// files. The static is filled once, by the first call, so the tests in one process share the
// directory and separate their files by subfolder or name.
fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("torvak_anim_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// An ofstream does not create folders, so the parents are made first. Binary mode keeps line ends
// as given, and the temporary stream closes at the end of its statement, so the file is complete
// when this returns.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Reads bytes unchanged, as the golden comparison needs. A file that cannot be opened gives an
// empty string and no error, so a caller that must tell the two apart has to check for empty.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The smallest useful geometry: one poly object with three vertices and one surface that refers to
// them. Its name, box, is what the object-name elements in the tests below refer to.
const char* box_ac =
    "AC3Db\nOBJECT world\nkids 1\nOBJECT poly\nname \"box\"\nnumvert 3\n0 0 0\n1 0 0\n0 1 0\n"
    "numsurf 1\nSURF 0\nmat 0\nrefs 3\n0 0 0\n1 0 0\n2 0 0\nkids 0\n";

// Sets up the layout the wrappers are resolved in: geometry under data/models and XML under
// data/aircraft. A relative path inside an XML file therefore has to climb one folder to reach the
// box.
class FlightGearXml : public ::testing::Test {
protected:
    void SetUp() override { write_text(scratch() / "data" / "models" / "box.ac", box_ac); }
    // An XML file in data/aircraft/ whose PropertyList holds `body` after a path to box.ac.
    Model* load_body(const std::string& body) {
        const fs::path p = scratch() / "data" / "aircraft" / "box.xml";
        // The path is written with backslashes on purpose, so each load through this helper also
        // checks that they work as separators. From data/aircraft, ..\models\box.ac leads to
        // data/models/box.ac.
        write_text(p, "<?xml version=\"1.0\"?>\n<PropertyList>\n<path>..\\models\\box.ac</path>\n" +
                          body + "</PropertyList>\n");
        return load(p);
    }
    // Clears the error first, so a later last_error() describes this load and not an earlier one.
    // The scope covers just this call. The caller owns the returned model, and null means the load
    // failed.
    Model* load(const fs::path& p) {
        detail::DeferredMeshScope scope(deferred);
        clear_error();
        return load_flightgear_model(p.string());
    }
    // A fixture member and not a local of load(), so it lives until the test ends. GoogleTest
    // builds a new fixture for each test, so it starts out empty.
    std::vector<detail::DeferredMesh> deferred;
};

// Covers the wrapper without animations, then failures that refuse the whole file: these return
// null and set last_error(), unlike a bad animation element, which just adds a diagnostic.
TEST_F(FlightGearXml, GeometryAndFileErrors) {
    // An empty body leaves a PropertyList with nothing but the path, which is a complete and valid
    // wrapper.
    ModelPtr plain(load_body(""));
    ASSERT_NE(plain, nullptr) << last_error();
    EXPECT_EQ(plain->parts.size(), 1u);
    EXPECT_TRUE(plain->animations.empty());
    EXPECT_TRUE(plain->diagnostics.empty());

    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"empty file", "", "Invalid FlightGear model XML: No document element found (line 1)"},
        {"error on the third line", "<PropertyList>\n<path>x</path>\n<a></b>\n</PropertyList>\n",
         "Invalid FlightGear model XML: Start-end tags mismatch (line 3)"},
        {"no PropertyList", "<Other><path>box.ac</path></Other>",
         "FlightGear model XML has no direct <path> entry"},
        {"path too deep", "<PropertyList><model><path>box.ac</path></model></PropertyList>",
         "FlightGear model XML has no direct <path> entry"},
        {"empty path", "<PropertyList><path>  </path></PropertyList>",
         "FlightGear model XML has no direct <path> entry"},
        {"geometry fails", "<PropertyList><path>nothing.obj</path></PropertyList>",
         "Unable to open OBJ file: " + (scratch() / "x" / "nothing.obj").string() +
             ": no such file or directory"},
    };
    // The same file is rewritten for each case, so the trace name is what tells which text a
    // failure belongs to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(scratch() / "x" / "case.xml", c.text);
        EXPECT_EQ(load(scratch() / "x" / "case.xml"), nullptr);
        EXPECT_EQ(last_error(), c.error);
    }
    // A file that does not exist gets its own message with path and reason, while the empty file
    // above is opened and fails as XML.
    EXPECT_EQ(load(scratch() / "x" / "missing.xml"), nullptr);
    EXPECT_EQ(last_error(),
              "Unable to open FlightGear model XML: " + (scratch() / "x" / "missing.xml").string() +
                  ": no such file or directory");

    // Thousands of nested elements fail with a message instead of exhausting the stack.
    std::string deep = "<PropertyList><path>../data/models/box.ac</path>";
    // Each opening tag gets its closing tag and the path leads to the real box, so depth is the
    // one thing left to refuse.
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    for (int i = 0; i < 20000; ++i) deep += "</a>";
    write_text(scratch() / "x" / "deep.xml", deep + "</PropertyList>");
    EXPECT_EQ(load(scratch() / "x" / "deep.xml"), nullptr);
    EXPECT_EQ(last_error(), "Invalid FlightGear model XML: elements nest too deeply: " +
                                (scratch() / "x" / "deep.xml").string());
}

// Loads four animations that are all accepted and checks how each is converted: which of two
// competing elements wins, what is trimmed, sorted or skipped, and which list the result lands in.
TEST_F(FlightGearXml, AnimationElements) {
    // The rotate entry mixes in several traps: a property with both alias and text, a factor with
    // a unit, both kinds of offset, an axis given as two points, and interpolation entries out of
    // order with a foreign note element between them. The blend sits inside a group and holds a
    // nested animation of its own.
    const std::string body =
        "<animation><type>rotate</type><object-name>box</object-name><property "
        "alias=\"../../params/door\">x</property>"
        "<factor>2.5 m</factor><offset-deg>15</offset-deg><offset-m>3</offset-m>"
        "<axis><x1-m>1</x1-m><y1-m>0</y1-m><z1-m>0</z1-m><x2-m>1</x2-m><y2-m>0</y2-m><z2-m>2</"
        "z2-m></axis>"
        "<interpolation><entry><ind>10</ind><dep>1</dep></entry><note/><entry><ind>0</ind><dep>0</"
        "dep></entry>"
        "<entry><ind>5</ind><dep>0.5</dep></entry></interpolation></animation>\n"
        "<animation><type>translate</type><object-name> box </object-name><offset-m>0.5</offset-m>"
        "<axis><x>0</x><y>0</y><z>4</z></axis></animation>\n"
        "<group><animation><type>blend</type><object-name>box</object-name><property>fade</"
        "property>"
        "<min>0.2</min><max>0.8</max>"
        "<animation><type>spin</type></animation></animation></group>\n"
        "<animation><type>select</type><object-name>box</object-name><condition><and>"
        "<greater-than><property>gear</property><value>0.5</value></greater-than>"
        "<not><property>lights</property></not></and></condition></animation>\n";
    ModelPtr m(load_body(body));
    ASSERT_NE(m, nullptr) << last_error();
    // front() on an empty vector would be undefined, but GoogleTest evaluates the streamed message
    // only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(m->diagnostics.empty()) << m->diagnostics.front();
    // Three, since rotate, translate and blend go here while select goes to visibility. The blend
    // is found inside its group, but the spin nested in the blend is not picked up as an
    // animation.
    ASSERT_EQ(m->animations.size(), 3u);
    const ModelAnimation& r = m->animations[0];
    EXPECT_EQ(r.type, 0);
    // The alias attribute wins over the element text, which is x.
    EXPECT_EQ(r.property, "../../params/door");
    EXPECT_FLOAT_EQ(r.factor, 2.5f);
    // A rotation takes offset-deg, 15, and passes over the offset-m of 3 given beside it.
    EXPECT_FLOAT_EQ(r.offset, 15.0f);
    // The two-point form gives the axis as second point minus first, (1,0,2) - (1,0,0) = (0,0,2),
    // with its length kept. The first point becomes the center.
    EXPECT_EQ(r.axis, glm::vec3(0, 0, 2));
    EXPECT_EQ(r.center, glm::vec3(1, 0, 0));
    ASSERT_EQ(r.interpolation.size(), 3u);
    // Entries are sorted by input: 10, 0, 5 in the file become 0, 5, 10, so the first one written
    // ends up last.
    EXPECT_EQ(r.interpolation[0], glm::vec2(0, 0));
    EXPECT_EQ(r.interpolation[2], glm::vec2(10, 1));
    const ModelAnimation& t = m->animations[1];
    EXPECT_EQ(t.type, 1);
    // A translation may lack a property. The Diagnostics test shows that a rotation may not.
    EXPECT_TRUE(t.property.empty());
    // The file has spaces around the name, and they are trimmed so that it can match the object.
    EXPECT_EQ(t.objects, std::vector<std::string>{"box"});
    EXPECT_EQ(t.axis, glm::vec3(0, 0, 1));  // a unit direction
    EXPECT_FLOAT_EQ(t.offset, 0.5f);
    EXPECT_EQ(m->animations[2].type, 3);
    EXPECT_FLOAT_EQ(m->animations[2].minimum, 0.2f);
    ASSERT_EQ(m->visibility.size(), 1u);
    // Type 7 is the and element. The surrounding condition element adds no level of its own, so
    // the two operands are direct children: the comparison first, then the not, whose single child
    // tests lights.
    EXPECT_EQ(m->visibility[0].condition.type, 7u);
    ASSERT_EQ(m->visibility[0].condition.conditions.size(), 2u);
    EXPECT_EQ(m->visibility[0].condition.conditions[1].conditions[0].property, "lights");
}

// A bad animation does not fail the load. The geometry still arrives, the entry is left out of
// both lists, and one diagnostic gives the type with the reason in brackets.
TEST_F(FlightGearXml, Diagnostics) {
    struct Case {
        std::string element;
        std::string diagnostic;
    };
    const std::string obj = "<object-name>box</object-name>";
    const std::string prop = "<property>p</property>";
    // Each row must yield exactly one diagnostic, even where more is wrong: the select without an
    // object-name reports just its condition. An unsupported type is reported by its bare name,
    // and a missing type as unknown. The last row writes one input as 0 and as 0.0, so duplicates
    // are found by comparing numbers, not text.
    const Case cases[] = {
        {"<type>select</type>" + obj, "select (missing condition)"},
        {"<type>select</type><condition><property>a</property></condition>",
         "select (invalid condition)"},
        {"<type>select</type>" + obj +
             "<condition><property>a</property><property>b</property></condition>",
         "select (invalid condition)"},
        {"<type>select</type>" + obj +
             "<condition><not><property>a</property><property>b</property></not></condition>",
         "select (logical condition has invalid child count)"},
        {"<type>select</type>" + obj +
             "<condition><equals><property>a</property></equals></condition>",
         "select (comparison condition has an invalid value)"},
        {"<type>select</type>" + obj +
             "<condition><less-than><value>1</value></less-than></condition>",
         "select (condition has no property)"},
        {"<type>select</type>" + obj + "<condition><property> </property></condition>",
         "select (condition property is empty)"},
        {"<type>select</type>" + obj + "<condition><xor/></condition>",
         "select (unsupported condition <xor>)"},
        {"<type>scale</type>" + obj + prop, "scale"},
        {obj + prop, "unknown"},
        {"<type>rotate</type>" + prop, "rotate (missing property or object-name)"},
        {"<type>rotate</type>" + obj, "rotate (missing property or object-name)"},
        {"<type>rotate</type>" + obj + prop + "<factor>x2</factor>", "rotate (invalid factor)"},
        {"<type>rotate</type>" + obj + prop + "<offset-m>inf</offset-m>",
         "rotate (invalid offset)"},
        {"<type>rotate</type>" + obj + prop + "<axis><x>1</x></axis>", "rotate (unsupported axis)"},
        {"<type>rotate</type>" + obj + prop + "<center><x-m>1</x-m><y>q</y><z>0</z></center>",
         "rotate (unsupported center)"},
        {"<type>blend</type>" + obj + prop + "<min>0.9</min><max>0.1</max>",
         "blend (invalid range)"},
        {"<type>spin</type>" + obj + prop + "<axis><x>0</x><y>0</y><z>0</z></axis>",
         "spin (zero axis)"},
        {"<type>rotate</type>" + obj + prop +
             "<interpolation><entry><ind>1</ind></entry></interpolation>",
         "rotate (invalid interpolation)"},
        {"<type>rotate</type>" + obj + prop +
             "<interpolation><entry><ind>0</ind><dep>1</dep></entry><entry><ind>0.0</ind><dep>2</"
             "dep></entry></interpolation>",
         "rotate (duplicate interpolation input)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        ModelPtr m(load_body("<animation>" + c.element + "</animation>"));
        ASSERT_NE(m, nullptr) << last_error();
        ASSERT_EQ(m->diagnostics.size(), 1u);
        EXPECT_EQ(m->diagnostics[0], c.diagnostic);
        EXPECT_TRUE(m->animations.empty());
        EXPECT_TRUE(m->visibility.empty());
    }
    // Past the depth limit a condition is refused with a diagnostic.
    std::string deep;
    // Each not holds exactly one operand and the innermost has a valid property, so the 100 levels
    // are the only ground for refusal.
    for (int i = 0; i < 100; ++i) deep += "<not>";
    deep += "<property>a</property>";
    for (int i = 0; i < 100; ++i) deep += "</not>";
    ModelPtr m(load_body("<animation><type>select</type>" + obj + "<condition>" + deep +
                         "</condition></animation>"));
    ASSERT_NE(m, nullptr) << last_error();
    ASSERT_EQ(m->diagnostics.size(), 1u);
    EXPECT_EQ(m->diagnostics[0], "select (conditions nest too deeply)");
}

// Pins the two text helpers. trim removes space, tab, carriage return and line feed from the ends,
// leaving inner spaces and a vertical tab alone.
TEST(XmlText, TrimTextAndNumbers) {
    EXPECT_EQ(detail::trim(" \t\r\nab c\n"), "ab c");
    EXPECT_EQ(detail::trim("\v x"), "\v x");
    float v = 0;
    struct Case {
        const char* text;
        bool ok;
        float value;
    };
    // parse_float reads a leading number and ignores what follows, so 2.5 m gives 2.5, while m2
    // has no number at its start. It also refuses nan and 1e39, which is beyond the float maximum
    // of about 3.4e38.
    for (const Case& c : {Case{"2.5 m", true, 2.5f}, Case{" -1e2", true, -100.0f},
                          Case{"+3", true, 3.0f}, Case{"", false, 0}, Case{"m2", false, 0},
                          Case{"1e39", false, 0}, Case{"nan", false, 0}, Case{".5", true, 0.5f}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detail::parse_float(c.text, v), c.ok);
        // The output is compared only on success, so what v holds after a refusal is left open.
        if (c.ok) {
            EXPECT_FLOAT_EQ(v, c.value);
        }
    }
}

// The model the golden file was written from.
Model golden_model() {
    // Any change to the values built here must be matched in the golden file, and the tests below
    // also rely on the order: rotate at index 0, blend at index 1.
    Model m;
    ModelAnimation r;
    r.type = 0;
    r.property = "door";
    // The bytes C3 BC are the UTF-8 form of one non-ASCII letter. The hex escape ends before the r
    // because r is not a hex digit.
    r.objects = {"door", "T\xc3\xbcr"};
    r.axis = glm::vec3(0, 0, 1);
    r.center = glm::vec3(1, 0, 0);
    // 0.1 has no exact binary form, so the golden text also fixes how the writer prints a rounded
    // float.
    r.offset = 0.1f;
    r.interpolation = {{0, 0}, {10, 90}};
    m.animations.push_back(r);
    // Axis, minimum, maximum and factor keep their defaults here.
    ModelAnimation b;
    b.type = 3;
    b.property = "fade";
    b.objects = {"glass"};
    m.animations.push_back(b);
    ModelVisibility v;
    v.objects = {"gear"};
    // The condition reads: gear greater than 0.5, and not lights. The types are 7 for and, 2 for
    // greater-than, 9 for not and 0 for a plain property test.
    v.condition.type = 7;
    ModelCondition gt;
    gt.type = 2;
    gt.property = "gear";
    gt.value = 0.5f;
    ModelCondition lights;
    lights.type = 0;
    lights.property = "lights";
    ModelCondition negation;
    negation.type = 9;
    negation.conditions.push_back(lights);
    v.condition.conditions = {gt, negation};
    m.visibility.push_back(v);
    return m;
}

TEST(AnimationJson, WriterMatchesTheGoldenFileAndRoundTrips) {
    const std::string golden = read_text(TORVAK_TEST_ASSETS_DATA "/animation_golden.json");
    // read_text returns an empty string for a missing file, so this separates a wrong data path
    // from a wrong writer.
    ASSERT_FALSE(golden.empty());
    const fs::path out = scratch() / "json" / "anim.json";
    // The writer does not create folders, as the last check of this test shows, so the test has
    // to.
    fs::create_directories(out.parent_path());
    const Model m = golden_model();
    ASSERT_TRUE(save_model_animations_json(&m, out.string())) << last_error();
    EXPECT_EQ(read_text(out), golden);

    Model back;
    // Loading the golden file and saving the result must give the same bytes again, which proves
    // that the reader keeps everything the writer puts out.
    ASSERT_TRUE(load_model_animations_json(&back, TORVAK_TEST_ASSETS_DATA "/animation_golden.json"))
        << last_error();
    ASSERT_EQ(back.animations.size(), 2u);
    EXPECT_EQ(back.animations[0].objects[1], "T\xc3\xbcr");
    ASSERT_TRUE(save_model_animations_json(&back, out.string())) << last_error();
    EXPECT_EQ(read_text(out), golden);

    // A name that is not UTF-8 cannot be written: the old file stays as it was.
    Model bad = golden_model();
    // The byte FF never occurs in valid UTF-8.
    bad.animations[0].objects.push_back("\xff");
    EXPECT_FALSE(save_model_animations_json(&bad, out.string()));
    EXPECT_FALSE(last_error().empty());
    EXPECT_EQ(read_text(out), golden);
    size_t files = 0;
    // is_regular_file() gives a bool, which adds 0 or 1 to the count.
    for (const auto& e : fs::directory_iterator(out.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);  // no temporary left behind

    EXPECT_FALSE(save_model_animations_json(nullptr, out.string()));
    EXPECT_EQ(last_error(), "save_model_animations_json requires a model");
    EXPECT_FALSE(save_model_animations_json(&m, (scratch() / "no" / "such" / "dir.json").string()));
    EXPECT_EQ(last_error(), "Unable to write model animation JSON: " +
                                (scratch() / "no" / "such" / "dir.json").string() +
                                ": no such file or directory");
}

// Compares floats by representation, because == treats -0.0 and 0.0 as equal and would miss a lost
// sign. memcpy reads the bytes without breaking the aliasing rules.
uint32_t bits(float f) {
    uint32_t b = 0;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// JSON cannot hold NaN or infinity: a save of one refuses, names the field and leaves the old
// file whole, for every float the writer emits.
TEST(AnimationJson, SaveRefusesNonFiniteNumbers) {
    const fs::path out = scratch() / "json_finite" / "anim.json";
    fs::create_directories(out.parent_path());
    const Model m = golden_model();
    ASSERT_TRUE(save_model_animations_json(&m, out.string())) << last_error();
    // Text of a good save, against which the file is compared after each refused one.
    const std::string old_text = read_text(out);
    struct Case {
        const char* field;
        // Returns a reference into the model passed in, so one table row can spoil a single field
        // of a fresh copy.
        std::function<float&(Model&)> at;
    };
    // The path in each row is the text expected in the message, with vector parts as indices:
    // axis.z is axis[2], and interpolation[1].x is interpolation[1][0].
    const Case cases[] = {
        {"animations[0].axis[2]", [](Model& x) -> float& { return x.animations[0].axis.z; }},
        {"animations[0].center[0]", [](Model& x) -> float& { return x.animations[0].center.x; }},
        {"animations[0].factor", [](Model& x) -> float& { return x.animations[0].factor; }},
        {"animations[0].offset", [](Model& x) -> float& { return x.animations[0].offset; }},
        {"animations[0].interpolation[1][0]",
         [](Model& x) -> float& { return x.animations[0].interpolation[1].x; }},
        {"animations[0].interpolation[0][1]",
         [](Model& x) -> float& { return x.animations[0].interpolation[0].y; }},
        {"animations[1].minimum", [](Model& x) -> float& { return x.animations[1].minimum; }},
        {"animations[1].maximum", [](Model& x) -> float& { return x.animations[1].maximum; }},
        {"animations[1].factor", [](Model& x) -> float& { return x.animations[1].factor; }},
        {"visibility[0].condition.conditions[0].value",
         [](Model& x) -> float& { return x.visibility[0].condition.conditions[0].value; }},
    };
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        for (const float v : values) {
            SCOPED_TRACE(v);
            // Built anew for each value, so there is only one bad number in the model and the
            // message must name that one.
            Model bad = golden_model();
            c.at(bad) = v;
            clear_error();
            EXPECT_FALSE(save_model_animations_json(&bad, out.string()));
            EXPECT_EQ(last_error(), std::string("Unable to encode model animation JSON: ") +
                                        c.field + " is not a finite number");
            EXPECT_EQ(read_text(out), old_text);
        }
    }
    // What the writer does not emit is not looked at: a blend entry's axis, a set's value.
    Model unwritten = golden_model();
    unwritten.animations[1].axis.x = std::numeric_limits<float>::quiet_NaN();
    // conditions[1] is the not, and its child is the plain lights test, which has no comparison
    // value to write.
    unwritten.visibility[0].condition.conditions[1].conditions[0].value =
        std::numeric_limits<float>::infinity();
    EXPECT_TRUE(save_model_animations_json(&unwritten, out.string())) << last_error();
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(out.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// The largest and smallest finite floats and a negative zero come back bit for bit.
TEST(AnimationJson, FiniteExtremesRoundTripExactly) {
    const float big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // For floats, min() is the smallest positive normal number, not the most negative one.
    const float smallest_normal = std::numeric_limits<float>::min();
    Model m = golden_model();
    ModelAnimation& r = m.animations[0];
    // The reader refuses a zero axis, and the large component keeps this one clear of that rule.
    r.axis = glm::vec3(big, -0.0f, -tiny);
    r.center = glm::vec3(-0.0f, tiny, -big);
    r.factor = -big;
    r.offset = smallest_normal;
    // The inputs rise from -big over -0.0 and tiny to big without a repeat. The reader sorts by
    // input and refuses duplicates, so this order lets the loop below compare entry by entry.
    r.interpolation = {{-big, -0.0f}, {-0.0f, big}, {tiny, -smallest_normal}, {big, tiny}};
    ModelAnimation& b = m.animations[1];
    // Minimum must not exceed maximum, so the two extremes go in this way round.
    b.minimum = -big;
    b.maximum = big;
    b.factor = -tiny;
    b.offset = -0.0f;
    m.visibility[0].condition.conditions[0].value = -0.0f;
    const fs::path out = scratch() / "json_extremes" / "anim.json";
    fs::create_directories(out.parent_path());
    ASSERT_TRUE(save_model_animations_json(&m, out.string())) << last_error();
    Model back;
    ASSERT_TRUE(load_model_animations_json(&back, out.string())) << last_error();
    ASSERT_EQ(back.animations.size(), 2u);
    const ModelAnimation& r2 = back.animations[0];
    const ModelAnimation& b2 = back.animations[1];
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(bits(r2.axis[k]), bits(r.axis[k])) << k;
        EXPECT_EQ(bits(r2.center[k]), bits(r.center[k])) << k;
    }
    EXPECT_EQ(bits(r2.factor), bits(r.factor));
    EXPECT_EQ(bits(r2.offset), bits(r.offset));
    // Checked before the loop, which indexes both lists by the size of the original.
    ASSERT_EQ(r2.interpolation.size(), r.interpolation.size());
    for (size_t k = 0; k < r.interpolation.size(); ++k) {
        EXPECT_EQ(bits(r2.interpolation[k].x), bits(r.interpolation[k].x)) << k;
        EXPECT_EQ(bits(r2.interpolation[k].y), bits(r.interpolation[k].y)) << k;
    }
    EXPECT_EQ(bits(b2.minimum), bits(b.minimum));
    EXPECT_EQ(bits(b2.maximum), bits(b.maximum));
    EXPECT_EQ(bits(b2.factor), bits(b.factor));
    EXPECT_EQ(bits(b2.offset), bits(b.offset));
    ASSERT_EQ(back.visibility.size(), 1u);
    ASSERT_EQ(back.visibility[0].condition.conditions.size(), 2u);
    EXPECT_EQ(bits(back.visibility[0].condition.conditions[0].value), bits(-0.0f));
}

// Feeds accepted and refused documents to the text reader, then to the file reader. The rule under
// test is that a refused document leaves the model untouched.
TEST(AnimationJson, ReaderIsAllOrNothing) {
    // A smallest valid entry, placed before bad ones to show that earlier good entries are not
    // kept and that the index in the message is right.
    const std::string rotate =
        R"({"type": "rotate", "property": "p", "objects": ["a"], "axis": [0, 0, 1]})";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: accepted
    };
    // A bad entry's message says which entry it is.
    const std::string entry = "Invalid torvak animation entry (animations[0])";
    // Wraps entries in a version 1 document, with extra going in after the animations array.
    // doc("") is 32 characters long, which is why the trailing x is reported at column 33.
    auto doc = [](const std::string& animations, const std::string& extra = "") {
        return R"({"version": 1, "animations": [)" + animations + "]" + extra + "}";
    };
    // Versions 1.5 and true pass as 1, while 2 and 1e300 are refused. Syntax and type errors carry
    // the JSON library's own text, so those rows depend on its wording. A number such as 1e300 is
    // a valid double but does not fit a float, so it makes its entry invalid. A blend needs no
    // axis, and a translation, spelled translation or translate, needs no property.
    const Case cases[] = {
        {"empty animations", doc(""), ""},
        {"version 1.5", R"({"version": 1.5, "animations": []})", ""},
        {"version true", R"({"version": true, "animations": []})", ""},
        {"version 2", R"({"version": 2, "animations": []})",
         "Invalid torvak animation JSON structure"},
        {"version 1e300", R"({"version": 1e300, "animations": []})",
         "Invalid torvak animation JSON structure"},
        {"version as a string", R"({"version": "1", "animations": []})",
         "Invalid torvak animation JSON: [json.exception.type_error.302] type must be number, but "
         "is string"},
        {"empty file", "",
         "Invalid torvak animation JSON: [json.exception.parse_error.101] parse error at line 1, "
         "column 1: syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal"},
        {"top-level array", "[]", "Invalid torvak animation JSON structure"},
        {"empty object", "{}", "Invalid torvak animation JSON structure"},
        {"no animations", R"({"version": 1})", "Invalid torvak animation JSON structure"},
        {"second entry invalid",
         doc(rotate + R"(, {"type": "rotate", "property": "p", "objects": ["a"]})"),
         "Invalid torvak animation entry (animations[1])"},
        {"blend without axis", doc(R"({"type": "blend", "property": "p", "objects": ["a"]})"), ""},
        {"translate without property",
         doc(R"({"type": "translation", "property": "", "objects": ["a"], "axis": [0, 2, 0]})"),
         ""},
        {"rotate without property",
         doc(R"({"type": "rotate", "property": "", "objects": ["a"], "axis": [0, 2, 0]})"), entry},
        {"unknown type",
         doc(R"({"type": "scale", "property": "p", "objects": ["a"], "axis": [0, 1, 0]})"), entry},
        {"no objects",
         doc(R"({"type": "rotate", "property": "p", "objects": [], "axis": [0, 1, 0]})"), entry},
        {"empty object name",
         doc(R"({"type": "rotate", "property": "p", "objects": [""], "axis": [0, 1, 0]})"), entry},
        {"zero axis",
         doc(R"({"type": "spin", "property": "p", "objects": ["a"], "axis": [0, 0, 0]})"), entry},
        {"axis beyond float",
         doc(R"({"type": "spin", "property": "p", "objects": ["a"], "axis": [0, 1e300, 0]})"),
         entry},
        {"minimum over the default maximum",
         doc(R"({"type": "blend", "property": "p", "objects": ["a"], "minimum": 2})"), entry},
        {"boolean factor",
         doc(R"({"type": "blend", "property": "p", "objects": ["a"], "factor": true})"), entry},
        {"duplicate inputs",
         doc(R"({"type": "blend", "property": "p", "objects": ["a"], "interpolation": [[0, 1], [0, 2]]})"),
         entry},
        {"visibility not an array", doc("", R"(, "visibility": {})"),
         "Invalid torvak animation JSON visibility array"},
        {"visibility entry", doc("", R"(, "visibility": [{"objects": ["a"]}])"),
         "Invalid torvak animation JSON visibility entry (visibility[0])"},
        {"visibility object", doc("", R"(, "visibility": [{"objects": [1], "condition": {}}])"),
         "Invalid torvak animation JSON visibility object (visibility[0])"},
        {"not with two operands",
         doc("",
             R"(, "visibility": [{"objects": ["a"], "condition": {"op": "not", "conditions": [{"op": "property", "property": "x"}, {"op": "property", "property": "y"}]}}])"),
         "Invalid torvak animation JSON visibility condition (visibility[0])"},
        {"and without operands",
         doc("",
             R"(, "visibility": [{"objects": ["a"], "condition": {"op": "and", "conditions": []}}])"),
         "Invalid torvak animation JSON visibility condition (visibility[0])"},
        {"value beyond float",
         doc("",
             R"(, "visibility": [{"objects": ["a"], "condition": {"op": "equal", "property": "x", "value": 1e40}}])"),
         "Invalid torvak animation JSON visibility condition (visibility[0])"},
        {"trailing text", doc("") + "x",
         "Invalid torvak animation JSON: [json.exception.parse_error.101] parse error at "
         "line 1, column 33: syntax error while parsing value - invalid literal; last read: "
         "'\"animations\": []}x'; expected end of input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        // One entry is put in beforehand so that a refusal can be seen to change nothing: a reader
        // that cleared the list too early would leave none.
        m.animations.push_back(ModelAnimation());
        clear_error();
        const bool ok = detail::load_model_animations_json_text(m, c.text);
        EXPECT_EQ(ok, c.error.empty()) << last_error();
        if (!c.error.empty()) {
            EXPECT_EQ(last_error(), c.error);
            EXPECT_EQ(m.animations.size(), 1u);  // unchanged
            EXPECT_TRUE(m.visibility.empty());
        }
    }

    Model m;
    // Shows two points of a good load: the axis keeps its length of 2, unlike the translation read
    // from XML, and the inputs 10 and 0 are sorted.
    ASSERT_TRUE(detail::load_model_animations_json_text(
        m,
        doc(R"({"type": "translate", "property": "", "objects": ["a"], "axis": [0, 2, 0], "interpolation": [[10, 1], [0, 0]]})")));
    EXPECT_EQ(m.animations[0].axis, glm::vec3(0, 2, 0));  // kept as written
    EXPECT_EQ(m.animations[0].interpolation[0], glm::vec2(0, 0));

    // Conditions nested past the limit are refused, not followed down the stack.
    std::string deep = R"({"op": "property", "property": "x"})";
    // Each pass wraps the text so far in one more not with a single operand, so the 200 levels are
    // valid apart from their depth.
    for (int i = 0; i < 200; ++i) deep = R"({"op": "not", "conditions": [)" + deep + "]}";
    Model d;
    EXPECT_FALSE(detail::load_model_animations_json_text(
        d, doc("", R"(, "visibility": [{"objects": ["a"], "condition": )" + deep + "}]")));
    EXPECT_EQ(last_error(), "Invalid torvak animation JSON visibility condition (visibility[0])");

    EXPECT_FALSE(load_model_animations_json(nullptr, "x.json"));
    EXPECT_EQ(last_error(), "load_model_animations_json requires a model");
    EXPECT_FALSE(load_model_animations_json(&m, "/nowhere/x.json"));
    EXPECT_EQ(last_error(),
              "Unable to open model animation JSON: /nowhere/x.json: no such file or directory");

    // Read from a file, a bad entry's message names the file too.
    const fs::path bad = scratch() / "json" / "bad.json";
    // The animation is good and the operator x is unknown, so the error comes from the visibility
    // part after the animations have been read without fault.
    write_text(bad,
               doc(rotate, R"(, "visibility": [{"objects": ["a"], "condition": {"op": "x"}}])"));
    EXPECT_FALSE(load_model_animations_json(&m, bad.string()));
    EXPECT_EQ(last_error(), "Invalid torvak animation JSON visibility condition: " + bad.string() +
                                " (visibility[0])");
    // Two good entries come first, so the incomplete spin is at index 2. The path stands before
    // the index in the message.
    write_text(bad, doc(rotate + ", " + rotate + R"(, {"type": "spin"})"));
    EXPECT_FALSE(load_model_animations_json(&m, bad.string()));
    EXPECT_EQ(last_error(), "Invalid torvak animation entry: " + bad.string() + " (animations[2])");
}
}  // namespace
}  // namespace tv::test
