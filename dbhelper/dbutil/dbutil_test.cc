/*
 * Checks placeholder filling with a table of templates, and statement reconciliation with one
 * record that covers text only, list only and both. Text that matches no placeholder must come
 * back character for character. The last test pins the text of the shared error and shows that
 * wrapping does not hide it.
 */
#include "dbhelper/dbutil/dbutil.h"

#include <gtest/gtest.h>

namespace dbutil {
namespace {

using Map = std::map<std::string, std::string>;

// In "{{{name}}}" the match starts at the second brace, so one brace stays on each side and "{u}"
// comes out. A value of "{{name}}x" is not searched again, which is why the x appears once.
TEST(QueryHelperTest, Table) {
  const struct {
    const char* name;
    const char* tpl;
    Map data;
    const char* want;
  } cases[] = {
      {"one key", "DROP USER {{name}}", {{"name", "v_tok_x"}}, "DROP USER v_tok_x"},
      {"every occurrence", "{{name}} {{name}}{{name}}", {{"name", "a"}}, "a aa"},
      {"several keys",
       "CREATE USER {{name}} IDENTIFIED BY \"{{password}}\"",
       {{"name", "u"}, {"password", "p"}},
       "CREATE USER u IDENTIFIED BY \"p\""},
      {"spaces inside braces stay",
       "DROP USER {{ name }}",
       {{"name", "u"}},
       "DROP USER {{ name }}"},
      {"key case matters", "DROP USER {{NAME}}", {{"name", "u"}}, "DROP USER {{NAME}}"},
      {"unknown key stays", "GRANT {{role}} TO {{name}}", {{"name", "u"}}, "GRANT {{role}} TO u"},
      {"empty map", "DROP USER {{name}}", {}, "DROP USER {{name}}"},
      {"value holding its own placeholder", "{{name}}", {{"name", "{{name}}x"}}, "{{name}}x"},
      {"empty value", "a{{name}}b", {{"name", ""}}, "ab"},
      {"triple braces", "{{{name}}}", {{"name", "u"}}, "{u}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueryHelper(c.tpl, c.data), c.want);
  }
}

TEST(StatementCompatibilityHelperTest, ReconcilesEachPair) {
  plugindb::Statements in;
  in.CreationStatements = "CREATE USER a; GRANT b";  // text only: becomes the one element
  in.Revocation = {"DROP USER a", "DROP ROLE b"};    // list only: text is the join
  in.RenewStatements = "ALTER USER x";               // both: the text wins
  in.Renewal = {"dropped", "too"};
  in.RollbackStatements = "   ";  // spaces count as filled
  const plugindb::Statements original = in;

  const auto out = StatementCompatibilityHelper(in);
  EXPECT_EQ(in, original);  // the argument is not changed
  // The text is stored whole; its ";" does not split it into two elements.
  EXPECT_EQ(out.Creation, (std::vector<std::string>{"CREATE USER a; GRANT b"}));
  EXPECT_EQ(out.CreationStatements, "CREATE USER a; GRANT b");
  // The join adds ";" and no space.
  EXPECT_EQ(out.RevocationStatements, "DROP USER a;DROP ROLE b");
  EXPECT_EQ(out.Revocation, original.Revocation);
  EXPECT_EQ(out.Renewal, (std::vector<std::string>{"ALTER USER x"}));
  EXPECT_EQ(out.RenewStatements, "ALTER USER x");
  // Only emptiness is tested, without trimming, so three spaces still fill the list.
  EXPECT_EQ(out.Rollback, (std::vector<std::string>{"   "}));

  // With both forms empty, neither branch of the reconciliation runs.
  const auto empty = StatementCompatibilityHelper({});
  EXPECT_EQ(empty, plugindb::Statements{});
}

TEST(ErrEmptyCreationStatementTest, FixedText) {
  EXPECT_EQ(ErrEmptyCreationStatement.Text(), "empty creation statements");
  EXPECT_TRUE(
      fault::Is(fault::Wrapf("x: {{err}}", ErrEmptyCreationStatement), ErrEmptyCreationStatement));
}

}  // namespace
}  // namespace dbutil
