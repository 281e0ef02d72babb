/*
 * Pins down how Failure carries a message, a code and named fields, how MaybeType holds either a
 * value or such a failure, and how CancellationToken reports its state across threads. The tests
 * stand alone and work on local objects; the one state that outlasts an object is Tracked's static
 * counter, which its test brings back to zero before it ends. Field checks go through FindField,
 * so an absent field shows up as a null pointer.
 */
#include "base/Failure.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"

namespace Vell {
namespace {

using StructuredLogging::Field;

// Points into the map that f itself holds, so the result is good only while f lives and its fields
// stay unchanged; the tests look a field up again after each change.
const Field* FindField(const Failure& f, const char* name) {
  auto it = f.GetFields().find(name);
  return it == f.GetFields().end() ? nullptr : &it->second;
}

TEST(Failure, EmptyFailureHasNoMessageUntilOneIsOwned) {
  Failure empty;
  EXPECT_FALSE(empty.HasMessage());
  EXPECT_EQ(empty.GetMessage(), nullptr);
  EXPECT_EQ(empty.GetCode(), 0);

  Failure null_text(static_cast<const char*>(nullptr));
  StructuredLogging::FieldMap extra{{"k", Field::Int(1)}};
  null_text.AddFields(extra);
  EXPECT_FALSE(null_text.HasMessage());

  Failure owned_empty;
  owned_empty.SetMessage("");
  EXPECT_TRUE(owned_empty.HasMessage());
  EXPECT_STREQ(owned_empty.GetMessage(), "");
}

TEST(Failure, LiteralMessageIsReferencedNotCopied) {
  static const char kText[] = "disk full";
  Failure f(kText);
  // Both sides are char pointers, so this compares addresses: a copy with equal text would fail.
  EXPECT_EQ(f.GetMessage(), kText);
  EXPECT_TRUE(f.GetFields().empty());
}

TEST(Failure, CodeAndCodeFieldStayInStep) {
  struct Case {
    int32_t code;
    bool has_field;
  };
  // The three codes show that the field depends on "not zero" rather than on "positive": -1 has
  // one too.
  for (const Case& c : {Case{0, false}, Case{5, true}, Case{-1, true}}) {
    Failure f(c.code, "x");
    EXPECT_EQ(f.GetCode(), c.code);
    const Field* field = FindField(f, "failureCode_int");
    ASSERT_EQ(field != nullptr, c.has_field) << c.code;
    if (field) {
      EXPECT_EQ(field->tag, Field::kInt);
      EXPECT_EQ(field->AsInt(), static_cast<int64_t>(c.code));
      EXPECT_EQ(f.GetFields().size(), 1u);
    }
  }

  Failure f(7, "x");
  f.SetIntField("other", 3);
  f.SetCode(0);
  EXPECT_EQ(f.GetCode(), 0);
  EXPECT_EQ(FindField(f, "failureCode_int"), nullptr);
  ASSERT_NE(FindField(f, "other"), nullptr);
  // WithCode changes f itself and not a copy: the next lookup in f finds 9.
  EXPECT_EQ(f.WithCode(9).GetCode(), 9);
  EXPECT_EQ(FindField(f, "failureCode_int")->AsInt(), 9);
}

TEST(Failure, FieldsAreInsertedOrReplaced) {
  Failure f("x");
  // Chaining works because the setter hands back f; with a copy the second value would be lost and
  // n stay 1.
  f.SetIntField("n", 1).SetIntField("n", 2);
  ASSERT_EQ(f.GetFields().size(), 1u);
  EXPECT_EQ(FindField(f, "n")->AsInt(), 2);

  StructuredLogging::FieldMap text{{"n", Field::Text("two")}};
  f.AddFields(text);
  EXPECT_EQ(FindField(f, "n")->tag, Field::kText);
  EXPECT_EQ(FindField(f, "n")->text, "two");
  EXPECT_EQ(text.at("n").text, "two");  // copied, not moved

  StructuredLogging::FieldMap moved{{"m", Field::Text("moved text")}};
  f.AddFieldsMoved(moved);
  EXPECT_EQ(FindField(f, "m")->text, "moved text");
}

TEST(Failure, ContextBuildsOutermostFirstChain) {
  Failure f("a");
  f.AddContext("b");
  EXPECT_STREQ(f.GetMessage(), "b: a");
  f.AddContext("c");
  EXPECT_STREQ(f.GetMessage(), "c: b: a");

  Failure coded(3, "a");
  coded.AddContext("b");
  EXPECT_EQ(coded.GetCode(), 3);
  EXPECT_EQ(coded.GetFields().size(), 1u);
}

TEST(Failure, CopyAndMoveKeepMessageCodeAndFields) {
  Failure original(4, "static");
  original.AddContext("ctx");
  Failure copy = original;
  EXPECT_STREQ(copy.GetMessage(), "ctx: static");
  EXPECT_EQ(copy.GetFields().size(), 1u);

  Failure moved = std::move(original);
  EXPECT_STREQ(moved.GetMessage(), "ctx: static");
  EXPECT_EQ(moved.GetCode(), 4);
  EXPECT_EQ(moved.GetFields().size(), 1u);
  // A moved-from standard container is in general only valid, not necessarily empty; the test asks
  // for empty.
  EXPECT_TRUE(original.GetFields().empty());  // NOLINT(bugprone-use-after-move)
}

TEST(MaybeType, DefaultHoldsTheEmptyFailure) {
  MaybeType<Failure, int> m;
  EXPECT_TRUE(m.Failed());
  EXPECT_FALSE(m.GetFailure().HasMessage());

  MaybeType<Failure, void> v;
  EXPECT_TRUE(v.Failed());
  EXPECT_TRUE(Ok().Succeeded());
}

TEST(MaybeType, HoldsValueOrFailure) {
  MaybeType<Failure, std::string> value = std::string("hello");
  ASSERT_TRUE(value.Succeeded());
  EXPECT_EQ(*value, "hello");
  EXPECT_EQ(value->size(), 5u);

  MaybeType<Failure, std::string> failure = Failure(2, "missing");
  ASSERT_TRUE(failure.Failed());
  EXPECT_EQ(failure.GetFailure().GetCode(), 2);

  MaybeType<Failure, std::unique_ptr<int>> owned = std::make_unique<int>(5);
  ASSERT_TRUE(owned.Succeeded());
  std::unique_ptr<int> taken = owned.TakeValue();
  EXPECT_EQ(*taken, 5);
}

// Counts live instances so the test sees the value alternative being destroyed.
struct Tracked {
  // Every constructor, the move included, adds one and the destructor takes one away, so the
  // temporaries cancel out.
  static inline int live = 0;
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  Tracked(Tracked&&) noexcept { ++live; }
  ~Tracked() { --live; }
};

TEST(MaybeType, AssigningAFailureDestroysTheValueAndTakesTheFlag) {
  {
    MaybeType<Failure, Tracked> target = Tracked();
    EXPECT_EQ(Tracked::live, 1);
    MaybeType<Failure, Tracked> source = Failure("boom");
    target = std::move(source);
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_TRUE(target.Failed());
    EXPECT_STREQ(target.GetFailure().GetMessage(), "boom");

    target = MaybeType<Failure, Tracked>(Tracked());
    EXPECT_TRUE(target.Succeeded());
    EXPECT_EQ(Tracked::live, 1);
  }
  // Exactly 0 also rules out a second destruction of the same value, which would give -1.
  EXPECT_EQ(Tracked::live, 0);
}

TEST(CancellationToken, CancelReportsPreviousStateOnEveryThread) {
  CancellationToken token;
  EXPECT_FALSE(token.IsCancelled());
  EXPECT_FALSE(token.Cancel());
  EXPECT_TRUE(token.Cancel());

  std::vector<std::thread> readers;
  // Sized before the threads start, and of int: vector<bool> packs elements into shared bytes, so
  // writes from several threads would race.
  std::vector<int> seen(4, 0);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] { seen[i] = token.IsCancelled() ? 1 : 0; });
  }
  for (auto& t : readers) t.join();
  for (int s : seen) EXPECT_EQ(s, 1);
}

}  // namespace
}  // namespace Vell
