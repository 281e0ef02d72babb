#include "binding/BindingConverters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "binding/BindingRegistry.h"
#include "binding/Json.h"

namespace Vell {
namespace {

BindingProperty Text(const char* text) { return BindingProperty() = text; }

struct IntCase {
  BindingProperty input;
  int64_t expected;  // when `error` is empty
  std::string error;
};

TEST(BindingConverterTest, Int32FromEachKind) {
  BindingProperty boolean;
  boolean = true;
  BindingProperty blob;
  blob.SetBlob(std::vector<uint8_t>{1});
  const IntCase cases[] = {
      {Text("2147483647"), 2147483647, ""},
      {Text("2147483648"), 0, "Value 2147483648 for 'x' of type int32 is out of range"},
      {Text("0x7fffffff"), 2147483647, ""},
      {Text("010"), 8, ""},
      {Text(""), 0, ""},
      {Text(" 5"), 5, ""},
      {Text("5 "), 0, "Value 5  for 'x' of type int32 is in an incorrect format"},
      {Text("99999999999999999999"), 0, "Value 99999999999999999999 for 'x' of type int32 is out of range"},
      {BindingProperty() = 2.9, 2, ""},
      {BindingProperty() = -2.9, -2, ""},
      {BindingProperty() = 3e9, 0, "Value 3e+09 for 'x' of type int32 is out of range"},
      {BindingProperty() = std::nan(""), 0, "Value nan for 'x' of type int32 is out of range"},
      {BindingProperty() = int64_t{-2147483649}, 0, "Value -2147483649 for 'x' of type int32 is out of range"},
      {BindingProperty() = uint64_t{2147483648u}, 0, "Value 2147483648 for 'x' of type int32 is out of range"},
      {boolean, 0, "Couldn't assign value to 'x' of type int32 because the input is of an invalid type bool."},
      {blob, 0, "Couldn't assign value to 'x' of type int32 because the input is of an invalid type blob."},
      {BindingProperty(), 0, "A value for 'x' is required."},
  };
  BindingIntegerConverter<int32_t> converter("int32");
  for (const IntCase& c : cases) {
    BindingResult result;
    int32_t target = 77;
    converter.ValueToNative(result, &target, c.input, "x", nullptr, nullptr, 0);
    EXPECT_EQ(result.GetError(), c.error) << c.input.ToString();
    EXPECT_EQ(target, c.error.empty() ? c.expected : 0) << c.input.ToString();
  }
}

TEST(BindingConverterTest, UnsignedAndDoubleBounds) {
  BindingIntegerConverter<uint32_t> uint32("uint32");
  struct Case {
    BindingProperty input;
    std::string error;
  };
  const Case unsignedCases[] = {
      {BindingProperty() = -1, "Value -1 for 'n' of type uint32 is out of range"},
      {Text("-0"), "Value -0 for 'n' of type uint32 is out of range"},
      {Text("4294967296"), "Value 4294967296 for 'n' of type uint32 is out of range"},
      {Text("4294967295"), ""},
      {BindingProperty() = 4294967295.0, ""},
  };
  for (const Case& c : unsignedCases) {
    BindingResult result;
    uint32_t target = 1;
    uint32.ValueToNative(result, &target, c.input, "n", nullptr, nullptr, 0);
    EXPECT_EQ(result.GetError(), c.error);
  }

  BindingResult result;
  EXPECT_EQ(BindingConverter::ToUnsignedInteger(result, BindingProperty() = 1.8446744073709552e19, "n",
                                                UINT64_MAX, "uint64"),
            0u);
  EXPECT_EQ(result.GetError(), "Value 1.84467e+19 for 'n' of type uint64 is out of range");
  result.Reset();
  EXPECT_EQ(BindingConverter::ToUnsignedInteger(result, BindingProperty() = 1e19, "n", UINT64_MAX, "uint64"),
            10000000000000000000u);
  // The C library skips leading blanks and then negates "-1" to the largest number; a
  // minus sign after blanks is as negative as one in front.
  for (const char* text : {"-1", " -1", "\t-5", " -0"}) {
    result.Reset();
    EXPECT_EQ(BindingConverter::ToUnsignedInteger(result, Text(text), "n", UINT64_MAX, "uint64"), 0u) << text;
    EXPECT_EQ(result.GetError(), "Value " + std::string(text) + " for 'n' of type uint64 is out of range");
  }
  result.Reset();
  EXPECT_EQ(BindingConverter::ToUnsignedInteger(result, Text(" 7"), "n", UINT64_MAX, "uint64"), 7u);

  const Case doubleCases[] = {
      {Text("1e400"), "Value 1e400 for 'd' of type double is out of range"},
      {Text("1e-400"), "Value 1e-400 for 'd' of type double is out of range"},
      {Text("0.5x"), "Value 0.5x for 'd' of type double is in an incorrect format"},
      {BindingProperty() = std::nan(""), ""},
      {BindingProperty() = uint64_t{18446744073709551615u}, ""},
  };
  BindingDoubleConverter converter;
  for (const Case& c : doubleCases) {
    BindingResult r;
    double target = 1;
    converter.ValueToNative(r, &target, c.input, "d", nullptr, nullptr, 0);
    EXPECT_EQ(r.GetError(), c.error);
  }
}

TEST(BindingConverterTest, BoolWordsAreExact) {
  struct Case {
    const char* text;
    bool expected;
    bool ok;
  };
  const Case cases[] = {{"1", true, true}, {"true", true, true}, {"0", false, true},
                        {"false", false, true}, {"TRUE", false, false}, {"yes", false, false}};
  for (const Case& c : cases) {
    BindingResult result;
    EXPECT_EQ(BindingConverter::ToBool(result, Text(c.text), "flag"), c.expected);
    EXPECT_EQ(result.Succeeded(), c.ok) << c.text;
  }
  BindingResult result;
  BindingConverter::ToBool(result, Text("TRUE"), "flag");
  EXPECT_EQ(result.GetError(),
            "Value TRUE for 'flag' of type bool is in an incorrect format. Options are \"true\", \"false\", \"1\", \"0\".");
  result.Reset();
  BindingConverter::ToBool(result, BindingProperty() = 1.0, "flag");
  EXPECT_EQ(result.GetError(), "Couldn't assign value to 'flag' of type bool because the input is of an invalid type float.");
}

class EnumConverterTest : public ::testing::Test {
 protected:
  EnumConverterTest() : key_(0x5151) {
    type_ = registry_.CreateType(4, "Level", key_, true);
    for (auto [name, value] : {std::pair{"Low", 1}, {"High", 3}}) {
      type_->enumerators[name] = BindingEnumerator{value, name, "", type_};
    }
  }
  BindingRegistry registry_;
  BindingTypeKey key_;
  BindingTypeEntry* type_;
};

TEST_F(EnumConverterTest, NamesNumbersAndRecords) {
  struct Case {
    BindingProperty input;
    int32_t expected;
    std::string error;
  };
  BindingProperty record;
  record.SetEnum({3, &key_});
  BindingProperty undeclared;
  undeclared.SetEnum({2, &key_});
  const Case cases[] = {
      {Text("High"), 3, ""},
      {Text("3"), 3, ""},
      {Text("2"), 0, "2 is not a valid Level enumeration value for 'level'."},
      {Text("high"), 0, "high is not a valid Level enumeration value for 'level'."},
      {BindingProperty() = int64_t{4294967297}, 1, ""},
      {BindingProperty() = 5u, 0, "5 is not a valid Level enumeration value for 'level'."},
      {record, 3, ""},
      {undeclared, 0, "2 is not a valid Level enumeration value for 'level'."},
      {BindingProperty() = 1.0, 0,
       "Couldn't assign value to 'level' of enum type because the input is of an invalid type float."},
  };
  BindingEnumConverter converter;
  for (const Case& c : cases) {
    BindingResult result;
    int32_t target = 9;
    converter.ValueToNative(result, &target, c.input, "level", type_, &registry_, 0);
    EXPECT_EQ(result.GetError(), c.error) << c.input.ToString();
    EXPECT_EQ(target, c.expected) << c.input.ToString();
  }

  BindingResult result;
  std::string text;
  BindingConverter::ToStdString(result, text, record, "s", nullptr, &registry_);
  EXPECT_EQ(text, "High");
  BindingConverter::ToStdString(result, text, undeclared, "s", nullptr, &registry_);
  EXPECT_EQ(text, "");
  EXPECT_EQ(result.GetError(), "2 is not a valid enumeration value for 's'.");
  result.Reset();
  BindingConverter::ToStdString(result, text, BindingProperty() = 4, "s", nullptr, &registry_);
  EXPECT_EQ(result.GetError(), "Couldn't assign value to 's' because the input is not a string.");
}

struct Point {
  int32_t x = 0;
  uint32_t y = 0;
  std::string label;
};

struct Shape {
  std::vector<Point> points;
  std::vector<std::string> tags;
  bool closed = false;
};

class StructConverterTest : public ::testing::Test {
 protected:
  StructConverterTest() : pointKey_(1), shapeKey_(2) {
    point_ = registry_.CreateType(sizeof(Point), "Point", pointKey_, false);
    AddField(point_, "x", offsetof(Point, x), new BindingIntegerConverter<int32_t>("int32"), kFieldRequired);
    AddField(point_, "y", offsetof(Point, y), new BindingIntegerConverter<uint32_t>("uint32"), kFieldOmitWhenDefault);
    AddField(point_, "label", offsetof(Point, label), new BindingStringConverter, kFieldOmitWhenDefault);
    shape_ = registry_.CreateType(sizeof(Shape), "Shape", shapeKey_, false);
    AddField(shape_, "points", offsetof(Shape, points), new BindingStructVectorConverter<Point>, 0, point_);
    AddField(shape_, "tags", offsetof(Shape, tags), new BindingStringVectorConverter, 0);
    AddField(shape_, "closed", offsetof(Shape, closed), new BindingBoolConverter, 0);
  }

  static void AddField(BindingTypeEntry* type, const char* name, size_t offset, BindingConverter* converter,
                       uint32_t flags, const BindingTypeEntry* element = nullptr) {
    BindingField field;
    field.name = name;
    field.offset = static_cast<uint32_t>(offset);
    field.flags = flags;
    field.converter.reset(converter);
    field.nativeType.entry = element;
    field.owner = type;
    type->fields.push_back(std::move(field));
  }

  BindingResult Assign(const char* json, Shape& shape) {
    BindingResult result;
    BindingResult value = Json::Parse(json);
    BindingStructConverter().ValueToNative(result, &shape, value, "shape", shape_, &registry_, 0);
    return result;
  }

  BindingRegistry registry_;
  BindingTypeKey pointKey_, shapeKey_;
  BindingTypeEntry* point_;
  BindingTypeEntry* shape_;
};

TEST_F(StructConverterTest, AssignsFieldsAndStopsAtTheFirstFailure) {
  Shape shape;
  shape.closed = true;
  BindingResult ok = Assign(R"({"points":[{"x":-1,"y":2,"extra":1},{"x":3}],"tags":["a","b"]})", shape);
  ASSERT_TRUE(ok.Succeeded()) << ok.GetError();
  ASSERT_EQ(shape.points.size(), 2u);
  EXPECT_EQ(shape.points[0].x, -1);
  EXPECT_EQ(shape.points[1].y, 0u);
  EXPECT_EQ(shape.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(shape.closed);  // absent and optional: kept

  BindingResult missing = Assign(R"({"points":[{"x":1},{"x":2},{"y":3}]})", shape);
  EXPECT_EQ(missing.GetError(),
            "Couldn't assign value to 'points' of type Point because the input structure doesn't have required field 'x'.");
  EXPECT_EQ(shape.points.size(), 3u);
  EXPECT_EQ(shape.points[1].x, 2);

  BindingResult notList = Assign(R"({"tags":"a"})", shape);
  EXPECT_EQ(notList.GetError(), "Couldn't assign value to 'tags' of type vector because the input not a collection.");
  EXPECT_TRUE(shape.tags.empty());

  BindingResult notStruct = Assign("[1]", shape);
  EXPECT_EQ(notStruct.GetError(), "Couldn't assign value to 'shape' of type Shape because the input not a structure.");
  BindingResult unregistered;
  BindingStructConverter().ValueToNative(unregistered, &shape, Json::Parse("{}"), "shape", nullptr, &registry_, 0);
  EXPECT_EQ(unregistered.GetError(),
            "Couldn't assign value to 'shape' because the input is an unregistered structure or not a structure at all.");
}

TEST_F(StructConverterTest, FailedResultLeavesScalarsZeroAndVectorsEmpty) {
  BindingResult failed = BindingResult::FromError("earlier");
  int32_t i = 5;
  uint32_t u = 5;
  bool b = true;
  std::string s = "old";
  std::vector<std::string> v{"old"};
  BindingIntegerConverter<int32_t>("int32").ValueToNative(failed, &i, Text("1"), "i", nullptr, nullptr, 0);
  BindingIntegerConverter<uint32_t>("uint32").ValueToNative(failed, &u, Text("1"), "u", nullptr, nullptr, 0);
  BindingBoolConverter().ValueToNative(failed, &b, Text("1"), "b", nullptr, nullptr, 0);
  BindingStringConverter().ValueToNative(failed, &s, Text("x"), "s", nullptr, nullptr, 0);
  BindingStringVectorConverter().ValueToNative(failed, &v, Json::Parse("[\"x\"]"), "v", nullptr, nullptr, 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(u, 0u);
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "");
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(failed.GetError(), "earlier");
}

TEST_F(StructConverterTest, MakesValuesInNameOrderLeavingDefaultsOut) {
  Shape shape;
  shape.points = {Point{1, 0, ""}, Point{0, 7, "corner"}};
  shape.tags = {"t"};
  BindingResult value;
  BindingStructConverter().NativeToValue(value, &shape, shape_, &registry_);
  ASSERT_TRUE(value.Succeeded());
  EXPECT_EQ(Json::Serialize(value),
            R"({"closed":false,"points":[{"x":1},{"label":"corner","x":0,"y":7}],"tags":["t"]})");

  BindingResult unregistered;
  BindingConverter::StructToValue(&registry_, unregistered, &shape, nullptr);
  EXPECT_EQ(unregistered.GetError(), "Couldn't convert native value because it's an unregistered structure.");
}

TEST(BindingNativeTypesTest, NamesOutsideTheTableAreEmpty) {
  EXPECT_STREQ(Binding::NativeTypeName(0), "");
  EXPECT_STREQ(Binding::NativeTypeName(20), "");
  EXPECT_STREQ(Binding::NativeTypeName(13), "object");
}

}  // namespace
}  // namespace Vell
