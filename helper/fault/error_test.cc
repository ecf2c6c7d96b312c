/*
 * Checks how errors are built, wrapped, walked and searched, and how Result carries either a value
 * or an error. Two small error types stand beside the plain errors that New makes: one is a leaf,
 * the other holds a list of wrapped errors. Most checks build a small tree from these with Make,
 * New and Wrapf, then compare the texts or errors that a walk or search yields. The death test at
 * the end runs each read in a child process, because a read without a value ends the process.
 */
#include "helper/fault/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace fault {
namespace {

class OtherKind : public ErrorValue {
 public:
  explicit OtherKind(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A wrapper that is not made by Wrapf: Walk visits it, then each wrapped error.
class Multi : public ErrorValue {
 public:
  explicit Multi(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Text() const override { return "multi"; }
  // Returning a list is what lets Walk descend; OtherKind leaves this method alone and so acts as
  // a leaf.
  std::optional<std::vector<Error>> WrappedErrors() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Records the visiting order as texts, so a test can compare a whole walk at once. An absent error
// gives an empty list.
std::vector<std::string> Texts(const Error& err) {
  std::vector<std::string> out;
  Walk(err, [&](const Error& e) { out.push_back(e.Text()); });
  return out;
}

TEST(ErrorTest, AbsentErrorIsSuccessAndReadsNil) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "<nil>");
  EXPECT_TRUE(Texts(none).empty());
}

TEST(ErrorTest, WrapfReplacesEveryPlaceholder) {
  struct Case {
    std::string format;
    Error inner;
    std::string want;
  };
  // The placeholder must match exactly: spaces inside the braces leave the text as it is. An
  // absent inner error fills in as "<nil>".
  const Case cases[] = {
      {"error parsing wrapping token: {{err}}", New("bad"), "error parsing wrapping token: bad"},
      {"{{err}} and {{err}}", New("x"), "x and x"},
      {"nothing to replace", New("x"), "nothing to replace"},
      {"inner: {{err}}", Error(), "inner: <nil>"},
      {"{{ err }} stays", New("x"), "{{ err }} stays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Wrapf(c.format, c.inner).Text(), c.want);
  }
}

TEST(ErrorTest, WrappedErrorsAreOuterThenInner) {
  Error inner = New("inner");
  Error wrapped = Wrapf("outer: {{err}}", inner);
  auto list = wrapped.value()->WrappedErrors();
  // Both checks must stop the test on failure, since the lines below dereference the optional and
  // index two elements.
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Text(), "outer: inner");
  EXPECT_TRUE(As<PlainError>((*list)[0]) != nullptr);
  EXPECT_EQ((*list)[1], inner);
}

TEST(ErrorTest, WalkOrder) {
  Error leaf = Make<OtherKind>("leaf");
  Error chain = Wrapf("a: {{err}}", Wrapf("b: {{err}}", leaf));
  // The inner Wrapf runs first, so its finished text "b: leaf" fills the outer placeholder. Each
  // Wrapf adds one entry to the walk, its outer text, hence three entries for two wraps and a
  // leaf.
  EXPECT_EQ(Texts(chain), (std::vector<std::string>{"a: b: leaf", "b: leaf", "leaf"}));

  Error multi = Make<Multi>(std::vector<Error>{New("one"), Wrapf("two: {{err}}", leaf)});
  // The walk goes depth first in list order: "one" comes before the second element, whose own
  // inner error follows it directly.
  EXPECT_EQ(Texts(multi), (std::vector<std::string>{"multi", "one", "two: leaf", "leaf"}));

  // A wrapped absent error visits only the outer text.
  EXPECT_EQ(Texts(Wrapf("x {{err}}", Error())), (std::vector<std::string>{"x <nil>"}));
}

TEST(ErrorTest, GetAllTypeComparesDynamicTypes) {
  Error leaf1 = Make<OtherKind>("k1");
  Error leaf2 = Make<OtherKind>("k2");
  Error multi = Make<Multi>(std::vector<Error>{leaf1, Wrapf("w: {{err}}", leaf2)});

  // Only the type of the example counts: its text "example" equals neither "k1" nor "k2", yet both
  // are found, one of them below a Wrapf.
  auto found = GetAllType(multi, Make<OtherKind>("example"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], leaf1);
  EXPECT_EQ(found[1], leaf2);
  EXPECT_EQ(GetAllType<OtherKind>(multi).size(), 2u);

  // Outer parts of Wrapf are plain errors, and so is "one" here.
  EXPECT_EQ(GetAllType(multi, New("any")).size(), 1u);
  EXPECT_TRUE(GetAllType(multi, Error()).empty());
  EXPECT_TRUE(ContainsType(multi, Make<OtherKind>("")));
  EXPECT_FALSE(ContainsType(New("plain"), Make<OtherKind>("")));
  EXPECT_FALSE(ContainsType(Error(), Make<OtherKind>("")));
}

TEST(ErrorTest, IsFindsFixedErrorsThroughWrapping) {
  static const Error kFixed = New("fixed");
  EXPECT_TRUE(Is(kFixed, kFixed));
  EXPECT_TRUE(Is(Wrapf("ctx: {{err}}", kFixed), kFixed));
  EXPECT_FALSE(Is(New("fixed"), kFixed));  // same text, other value
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  // Must stop the test on failure, because dereferencing a Result without a value aborts the whole
  // test program.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = New("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
  EXPECT_EQ(bad.value_or(3), 3);
  EXPECT_EQ(Errorf("minimum length of %d is required", 10).Text(),
            "minimum length of 10 is required");
}

// A Result made from an empty error must not claim success: it carries a fixed internal error
// instead, so callers that test ok() never go on to read a value that is not there.
TEST(ErrorTest, ResultFromEmptyErrorIsAnInternalError) {
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());
  // Is tells apart errors with equal text, so this passes only if the Result carries the fixed
  // error itself, not a lookalike.
  EXPECT_TRUE(Is(r.error(), ErrEmptyResult()));
  EXPECT_EQ(r.error().Text(), "internal error: result built from an empty error");
  EXPECT_EQ(r.value_or(5), 5);
  Result<std::string> s = Error();
  EXPECT_FALSE(s.ok());
}

// Reading the value of a Result that holds an error stops the program with a message naming the
// error, in every build type, through each way of reading.
TEST(ErrorDeathTest, ReadingAnAbsentValueAborts) {
  // This style starts the test binary afresh for each child instead of only forking, so threads in
  // the parent cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"value() &",
       [] {
         Result<int> r = New("connection refused");
         (void)r.value();
       }},
      {"value() const&",
       [] {
         const Result<int> r = New("connection refused");
         (void)r.value();
       }},
      {"value() &&",
       [] {
         Result<std::string> r = New("connection refused");
         std::string taken = std::move(r).value();
         (void)taken;
       }},
      {"operator*",
       [] {
         Result<int> r = New("connection refused");
         (void)*r;
       }},
      {"operator->",
       [] {
         // Holds a string because the arrow operator needs a type with members.
         Result<std::string> r = New("connection refused");
         (void)r->size();
       }},
      {"empty error",
       [] {
         Result<int> r = Error();
         (void)*r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is compared as a string_view, by content; two const char pointers would compare
    // addresses. The result is a regular expression matched against the child's standard error.
    const char* want = std::string_view(c.name) == "empty error"
                           ? "result built from an empty error"
                           : "no value.*connection refused";
    EXPECT_DEATH(c.read(), want);
  }
}

}  // namespace
}  // namespace fault
