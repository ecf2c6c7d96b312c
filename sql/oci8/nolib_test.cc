// The driver on a machine without the Oracle client library.
#include <gtest/gtest.h>

#include "sql/oci8/library.h"
#include "sql/oci8/oci8.h"
#include "sql/sql.h"

namespace oci8 {
namespace {

TEST(NoClientLibraryTest, FirstUseOfThePoolFailsNamingTheLibrary) {
  Register();
  auto db = sql::DB::Open("oci8", "system/manager@db:1521/ORCL");
  ASSERT_TRUE(db.ok());  // opening the pool makes no connection
  std::string text = (*db)->Ping({}).Text();
  EXPECT_EQ(text.rfind("oci8: cannot load the Oracle client library libclntsh.so.12.1: "
                       "libclntsh.so.12.1: cannot open shared object file",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("also tried libclntsh.so, libclntsh.so.18.1"), std::string::npos) << text;
  // Still refused, and still clear, on the next use.
  EXPECT_EQ((*db)->Ping({}).Text(), text);
  EXPECT_EQ((*db)->Stats().open, 0);
}

TEST(NoClientLibraryTest, LibraryWithoutTheClientFunctionsIsRefused) {
  auto lib = Library::LoadFrom({"libm.so.6"});
  ASSERT_FALSE(lib.ok());
  EXPECT_EQ(lib.error().Text(),
            "oci8: the Oracle client library libm.so.6 lacks the function OCIEnvNlsCreate");
}

}  // namespace
}  // namespace oci8
