/*
 * Checks how message templates become printf formats, rendered text and typed field maps. The
 * earlier tests go through Render, which runs FormatFields and RenderTemplate over the same
 * arguments and holds their results against each other; ExpectFields then compares the recorded
 * fields with a complete list. The last tests call RenderTemplate directly, because they need a
 * map that already has entries, a text buffer that changes between calls, or a rendering from a
 * thread-local destructor.
 */
#include "base/MessageTemplate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace Vell::StructuredLogging {
namespace {

enum class Phase { Download = 2 };

struct Rendered {
  std::string format;
  std::string message;
  FieldMap fields;
};

// Expands the compiled format with StringPrintf and expects the text RenderTemplate gives, so each
// test that calls this also checks that both ways agree. The checks are EXPECT rather than ASSERT
// because gtest's fatal assertions only work in functions returning void.
template <typename... Args>
Rendered Render(const char* text, const Args&... args) {
  Rendered r;
  FormatFields(r.format, r.fields, text, args...);
  // A fresh map: reusing r.fields would let fields from the first call hide ones the second fails
  // to record.
  FieldMap again;
  r.message = RenderTemplate(again, text, args...);
  EXPECT_EQ(r.message, StringPrintf(r.format.c_str(), args...)) << text;
  EXPECT_EQ(again, r.fields) << text;
  return r;
}

struct Expected {
  const char* name;
  Field field;
};

// The size check together with one lookup per name makes this an exact match, so a surplus field
// fails too. The ASSERT keeps the end iterator from being dereferenced; it leaves only this
// helper, and the calling test goes on.
void ExpectFields(const Rendered& r, const std::vector<Expected>& expected) {
  EXPECT_EQ(r.fields.size(), expected.size()) << r.format;
  for (const Expected& e : expected) {
    auto it = r.fields.find(e.name);
    ASSERT_NE(it, r.fields.end()) << "missing field " << e.name << " in " << r.format;
    EXPECT_EQ(it->second, e.field) << e.name;
  }
}

TEST(MessageTemplate, FieldsBecomePositionalReferences) {
  const Rendered r = Render("Failed to create directory {path} ({size} bytes)", std::string("C:/a"), 12u);
  EXPECT_EQ(r.format, "Failed to create directory %1 (%2 bytes)");
  EXPECT_EQ(r.message, "Failed to create directory C:/a (12 bytes)");
  ExpectFields(r, {{"path", Field::Text("C:/a")}, {"size", Field::UInt(12)}});

  // Doubled braces print as one brace and record nothing; a closing brace on its own passes
  // through unchanged.
  const Rendered literal = Render("{{x}} and }} and } alone");
  EXPECT_EQ(literal.message, "{x} and } and } alone");
  ExpectFields(literal, {});
}

TEST(MessageTemplate, TypedKeysFollowTheValue) {
  const long long duration = 1500;
  const char* name = "disk";
  // A '#' adds a suffix for the argument's type to the key: 7u under "count" is stored as
  // "count_int". "flag_bool" and "when_time" keep their keys, while "duration_ms" still gets
  // "_int".
  const Rendered r = Render("{#count} {#duration_ms} {#flag_bool} {#ratio} {#who} {#when_time} {#phase} {#signed}",
                            7u, duration, true, 0.5, name, 3, Phase::Download, -3);
  EXPECT_EQ(r.message, "7 1500 1 0.5 disk 3 2 -3");
  ExpectFields(r, {{"count_int", Field::UInt(7)},
                   {"duration_ms_int", Field::Int(1500)},
                   {"flag_bool", Field::Bool(true)},
                   {"ratio_float", Field::Double(0.5)},
                   {"who_str", Field::Text("disk")},
                   {"when_time", Field::Int(3)},
                   {"phase_int", Field::Int(2)},
                   {"signed_int", Field::Int(-3)}});
}

TEST(MessageTemplate, HiddenFieldsAreRecordedWithoutText) {
  // A '!' field takes its argument and records it but prints nothing, and the blank before it goes
  // as well, so the message does not end in a space.
  const Rendered install = Render("Failed to install {installer!}", true);
  EXPECT_EQ(install.message, "Failed to install");
  ExpectFields(install, {{"installer", Field::Bool(true)}});

  const Rendered event = Render("{error} {#event_type!} {#error_name!}", std::string("boom"), "launcher",
                                "launcher_error");
  EXPECT_EQ(event.message, "boom");
  ExpectFields(event, {{"error", Field::Text("boom")},
                       {"event_type_str", Field::Text("launcher")},
                       {"error_name_str", Field::Text("launcher_error")}});

  // In the middle of a text only one of the two blanks around the hidden field is left.
  const Rendered inner = Render("a {x!} b", 1);
  EXPECT_EQ(inner.message, "a b");
}

TEST(MessageTemplate, SuffixesTurnValuesIntoText) {
  // The value is recorded as the text that is printed, so '#' adds "_str" here although the
  // argument is an integer.
  const Rendered hex = Render("chunk {#id@hex}", static_cast<uint64_t>(255));
  EXPECT_EQ(hex.format, "chunk %1$016llX");
  EXPECT_EQ(hex.message, "chunk 00000000000000FF");
  ExpectFields(hex, {{"id_str", Field::Text("00000000000000FF")}});

  // A negative int is widened with its sign to 64 bits before printing, which gives sixteen F
  // digits instead of eight.
  const Rendered negative = Render("{id@hex}", -1);
  EXPECT_EQ(negative.message, "FFFFFFFFFFFFFFFF");
  ExpectFields(negative, {{"id", Field::Text("FFFFFFFFFFFFFFFF")}});

  // "@str" changes what is recorded, not what is printed: 1.5 prints as "1.5" but is stored as
  // "1.500000", and false prints as "0" but is stored as "false".
  const Rendered str = Render("{x@str} {b@str} {n@str} {u@str} {#t@str}", 1.5, false, -4, 9u, "t");
  EXPECT_EQ(str.message, "1.5 0 -4 9 t");
  ExpectFields(str, {{"x", Field::Text("1.500000")},
                     {"b", Field::Text("false")},
                     {"n", Field::Text("-4")},
                     {"u", Field::Text("9")},
                     {"t_str", Field::Text("t")}});

  const Rendered extremes = Render("{a@str}{b@str}{c@str}", INT64_MIN, UINT64_MAX, -1e300);
  EXPECT_EQ(extremes.fields.at("a"), Field::Text("-9223372036854775808"));
  EXPECT_EQ(extremes.fields.at("b"), Field::Text("18446744073709551615"));
  EXPECT_EQ(extremes.fields.at("c").text.size(), 309u);  // '-', 301 digits, '.', 6 decimals

  // A suffix that is not known is ignored: 8 stays decimal, and the field keeps its integer type.
  const Rendered unknown = Render("{v@oct}", 8);
  EXPECT_EQ(unknown.message, "8");
  ExpectFields(unknown, {{"v", Field::Int(8)}});
}

TEST(MessageTemplate, PrintfConversionsInsideBraces) {
  // The conversion after the colon may be written with or without its '%'. It shapes only the
  // message: the field keeps 1.23456 while the text shows 1.235.
  const Rendered r = Render("took {#duration:.3f}s, {n:%05d}", 1.23456, 42);
  EXPECT_EQ(r.format, "took %1$.3fs, %2$05d");
  EXPECT_EQ(r.message, "took 1.235s, 00042");
  ExpectFields(r, {{"duration_float", Field::Double(1.23456)}, {"n", Field::Int(42)}});
}

TEST(MessageTemplate, AlternativeReplacesEmptyValues) {
  struct Case {
    std::string value;
    const char* message;
    bool recorded;
  };
  // With an empty string the alternative is printed and no field is recorded, so the placeholder
  // word never reaches the map.
  for (const Case& c : {Case{"", "by unknown", false}, Case{"bob", "by bob", true}}) {
    const Rendered r = Render("by {name?unknown}", c.value);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.fields.count("name"), c.recorded ? 1u : 0u);
  }
  // Zero and false count as empty too, and so does negative zero, which compares equal to zero.
  EXPECT_EQ(Render("[{a?none}|{b?off}|{c?zero}]", 0, false, -0.0).message, "[none|off|zero]");
  EXPECT_EQ(Render("[{a?none}|{b?off}]", 3, true).message, "[3|1]");
}

TEST(MessageTemplate, MissingArgumentsAndEmptyNames) {
  // Fields without an argument print nothing and are not recorded, but the literal text around
  // them stays, hence the two blanks in a row.
  const Rendered extra = Render("{a} and {b} and {c}", 1);
  EXPECT_EQ(extra.message, "1 and  and ");
  ExpectFields(extra, {{"a", Field::Int(1)}});

  // The value is printed, but without a name there is no key to record it under.
  const Rendered unnamed = Render("[{}]", std::string("v"));
  EXPECT_EQ(unnamed.message, "[v]");
  ExpectFields(unnamed, {});

  // A brace that is never closed drops everything from the brace on, and its argument is not
  // recorded.
  const Rendered open = Render("start {a", 1);
  EXPECT_EQ(open.message, "start ");
  ExpectFields(open, {});

  const char* nullText = nullptr;
  ExpectFields(Render("{p}", nullText), {{"p", Field::Text("(null)")}});
}

TEST(MessageTemplate, DirectPrintfDirectivesPrintWithoutRecording) {
  const Rendered plain = Render("Could not find %s in %s.", "key", std::string("table"));
  EXPECT_EQ(plain.format, "Could not find %s in %s.");
  EXPECT_EQ(plain.message, "Could not find key in table.");
  ExpectFields(plain, {});

  // Directives and fields draw on the same arguments in order: "%s" takes the first, so
  // {error_code} gets the second.
  const Rendered mixed = Render("Save failed for %s: Result {error_code} 100%%", "file", 5);
  EXPECT_EQ(mixed.message, "Save failed for file: Result 5 100%");
  ExpectFields(mixed, {{"error_code", Field::Int(5)}});

  // The field after "%2$s" continues from that position and takes argument 3; "one" is not printed
  // at all.
  const Rendered positional = Render("%2$s then {next}", "one", "two", "three");
  EXPECT_EQ(positional.message, "two then three");
  ExpectFields(positional, {{"next", Field::Text("three")}});

  EXPECT_EQ(Render("%s and %s", "only").message, "only and ");
}

TEST(MessageTemplate, BackslashEscapesInsideBraces) {
  // Once the compiler has read the literal, a single backslash stands before each marker and makes
  // it part of the name. Only the last brace closes the field.
  const Rendered r = Render("{a\\!b\\:c\\?d\\@e\\{f\\}}", 1);
  EXPECT_EQ(r.message, "1");
  ExpectFields(r, {{"a!b:c?d@e{f}", Field::Int(1)}});
  // The text ends right after a backslash inside an open field; it is treated like any unclosed
  // brace, and only "x" remains.
  EXPECT_EQ(Render("x{a\\", 1).message, "x");
}

TEST(MessageTemplate, FieldFollowedByADigitReadsAsOneNumber) {
  // "{a}5" compiles to "%15": argument 15 when there are that many, else a width of 15
  // (and the blank after it is read as the conversion).
  const Rendered r = Render("{a}5 left", 7);
  EXPECT_EQ(r.format, "%15 left");
  // 14 blanks and the 7 fill the 15 columns; "left" follows directly because its blank was used
  // up.
  EXPECT_EQ(r.message, std::string(14, ' ') + "7left");
}

TEST(MessageTemplate, RecordingReplacesAndKeepsCallerFields) {
  FieldMap map{{"keep", Field::Int(1)}, {"a", Field::Text("old")}};
  // Both fields take an argument of their own and both values are printed, but they share one key,
  // so the later value, 3, is what the map keeps.
  const std::string message = RenderTemplate(map, "{a} {a}", 2, 3);
  EXPECT_EQ(message, "2 3");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("keep"), Field::Int(1));
  EXPECT_EQ(map.at("a"), Field::Int(3));
}

TEST(MessageTemplate, RenderingAgainFollowsTheCurrentText) {
  // The same buffer holds different templates in turn, as a template built at run time
  // would; every rendering must follow the text it is given now.
  char text[32] = "{a} then {#b}";
  for (int round = 0; round < 2; ++round) {
    FieldMap first;
    EXPECT_EQ(RenderTemplate(first, text, 1, 2), "1 then 2");
    EXPECT_EQ(first, (FieldMap{{"a", Field::Int(1)}, {"b_int", Field::Int(2)}}));
  }
  // Overwrites the template at the same address, so a result remembered by pointer alone would
  // show up as the old text.
  std::snprintf(text, sizeof(text), "%s", "{#c@hex}/{d!}");
  FieldMap second;
  EXPECT_EQ(RenderTemplate(second, text, 1, 2), "0000000000000001/");
  EXPECT_EQ(second, (FieldMap{{"c_str", Field::Text("0000000000000001")}, {"d", Field::Int(2)}}));
  // Same text, other argument types.
  FieldMap third;
  // A string under "@hex" is padded with blanks to the 16 columns, but the field holds the bare
  // "x".
  EXPECT_EQ(RenderTemplate(third, text, std::string("x"), 2.5), "               x/");
  EXPECT_EQ(third, (FieldMap{{"c_str", Field::Text("x")}, {"d", Field::Double(2.5)}}));
}

// Destroyed at the end of its thread after the thread's template state, which it was
// made before; renders in its destructor as an object torn down at exit might.
struct LateRenderer {
  std::vector<std::string>* results = nullptr;
  ~LateRenderer() {
    // Stays null if the thread never set it; there is nowhere to report to then.
    if (results == nullptr) return;
    // The first text has already been rendered on this thread, the second has not, so both a
    // repeated and a new template are tried this late. The second uses only the 7 and records one
    // field.
    for (const char* text : {"late {a} {#b@hex}", "late {c?none}"}) {
      FieldMap fields;
      const std::string message = RenderTemplate(fields, text, 7, 255);
      results->push_back(message + " " + std::to_string(fields.size()));
    }
  }
};

TEST(MessageTemplate, RendersWhileTheThreadsLastDestructorsRun) {
  std::vector<std::string> results;
  std::thread([&results] {
    // Has to be constructed before the first rendering on this thread, since thread_local objects
    // are destroyed in reverse order of construction.
    thread_local LateRenderer late;
    late.results = &results;
    FieldMap fields;
    EXPECT_EQ(RenderTemplate(fields, "late {a} {#b@hex}", 1, 2), "late 1 0000000000000002");
  }).join();
  // join() returns only after the thread's thread_local destructors have run, so results is
  // complete here and can be read without a lock.
  EXPECT_EQ(results, (std::vector<std::string>{"late 7 00000000000000FF 2", "late 7 1"}));
}

}  // namespace
}  // namespace Vell::StructuredLogging
