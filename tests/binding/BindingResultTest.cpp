/*
 * Checks that a result keeps its success state, its error and its property tree in step. A failure
 * can come from a MaybeType, from SetError or from FromError, and the tests follow it through
 * copies, moves, assignment and Reset. The last test covers the table of native type names.
 */
#include "binding/BindingResult.h"

#include <gtest/gtest.h>

#include "binding/BindingNativeTypes.h"

namespace Vell {
namespace {

// Lists the names in iteration order, so one comparison also proves that no other member is left.
std::vector<std::string> MemberNames(const BindingProperty& value) {
  std::vector<std::string> names;
  for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) names.push_back(it->Name());
  return names;
}

TEST(BindingResultTest, FromMaybeType) {
  MaybeType<Failure, int> failed(Failure(5, "disk full"));
  BindingResult fromFailure(failed);
  EXPECT_FALSE(fromFailure.Succeeded());
  EXPECT_EQ(fromFailure.GetError(), "disk full");
  EXPECT_EQ(*fromFailure.Find("error").GetString(nullptr), "disk full");
  EXPECT_EQ(MemberNames(fromFailure), std::vector<std::string>{"error"});

  // Only the success is taken over: the 42 is not stored, and the result stays empty.
  MaybeType<Failure, int> value(42);
  BindingResult fromValue(value);
  EXPECT_TRUE(fromValue.Succeeded());
  EXPECT_TRUE(fromValue.IsEmpty());

  BindingResult fromVoid(Ok());
  EXPECT_TRUE(fromVoid.Succeeded());
  // A default-constructed MaybeType counts as a failure with no text. An empty GetError therefore
  // does not mean success; Succeeded has to be asked.
  MaybeType<Failure, void> emptyFailure;
  BindingResult fromEmptyFailure(emptyFailure);
  EXPECT_FALSE(fromEmptyFailure.Succeeded());
  EXPECT_EQ(fromEmptyFailure.GetError(), "");
}

TEST(BindingResultTest, SetErrorLeavesOnlyTheErrorMember) {
  BindingResult result;
  for (int i = 0; i < 50; ++i) result["member" + std::to_string(i)] = i;
  result.SetError("bad input");
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(MemberNames(result), std::vector<std::string>{"error"});
  EXPECT_EQ(result.GetError(), "bad input");

  BindingResult succeeded;
  // A member that happens to be called "error" does not make a result fail, and GetError ignores
  // it while the result is a success.
  succeeded["error"] = "not an error";
  EXPECT_EQ(succeeded.GetError(), "");
}

TEST(BindingResultTest, SetErrorWithAValueCopiesIt) {
  BindingProperty error;
  error["code"] = -32601;
  error["message"] = "Method not found";
  BindingResult result;
  result["old"] = 1;
  result.SetError(error);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.GetError(), "") << "the error member is not a string";
  EXPECT_EQ(result.Find("error").Find("code").GetSigned(0), -32601);
  EXPECT_EQ(MemberNames(result.Find("error")), (std::vector<std::string>{"code", "message"}));

  // An error taken from the result's own tree survives the reset.
  BindingResult own;
  own["detail"]["text"] = "inner";
  // The argument lies inside the tree that SetError empties, so its value has to be copied before
  // the old members are dropped.
  own.SetError(own.Find("detail"));
  EXPECT_EQ(*own.Find("error").Find("text").GetString(nullptr), "inner");
  EXPECT_EQ(MemberNames(own), std::vector<std::string>{"error"});
}

TEST(BindingResultTest, CopyMoveAndResetCarryTheState) {
  BindingResult failed = BindingResult::FromError("first");
  BindingResult copy(failed);
  EXPECT_FALSE(copy.Succeeded());
  EXPECT_EQ(copy.GetError(), "first");

  BindingResult assigned;
  assigned = failed;
  EXPECT_FALSE(assigned.Succeeded());
  // Assignment replaces the state as well as the tree, so a fresh result clears the earlier
  // failure.
  assigned = BindingResult();
  EXPECT_TRUE(assigned.Succeeded());

  BindingResult moved(std::move(copy));
  EXPECT_EQ(moved.GetError(), "first");
  moved.Reset();
  EXPECT_TRUE(moved.Succeeded());
  EXPECT_TRUE(moved.IsEmpty());

  BindingProperty value;
  value["x"] = 1;
  BindingResult fromValue(value);
  EXPECT_TRUE(fromValue.Succeeded());
  EXPECT_EQ(fromValue.Find("x").GetSigned(0), 1);
}

TEST(NativeTypeNameTest, NamesIdsOneToNineteen) {
  const char* expected[] = {"",      "bool",   "int8",   "uint8",  "int16", "uint16", "int32",
                            "uint32", "int64", "uint64", "float",  "double", "string", "object",
                            "blob",  "vector", "enum",   "struct", "callback", "map",  ""};
  // The index is the id, and both ends, 0 and 20, lie outside the named range and give an empty
  // text. A new name needs a new table entry and a higher loop bound.
  for (uint32_t id = 0; id <= 20; ++id) EXPECT_STREQ(Binding::NativeTypeName(id), expected[id]) << id;
  EXPECT_STREQ(Binding::NativeTypeName(0xFFFFFFFF), "");
}

}  // namespace
}  // namespace Vell
