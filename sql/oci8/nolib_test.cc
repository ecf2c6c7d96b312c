// The driver on a machine without the Oracle client library.
#include <gtest/gtest.h>

#include "sql/oci8/library.h"
#include "sql/oci8/oci8.h"
#include "sql/sql.h"

namespace oci8 {
namespace {

// Holds only where none of the names in kLibraryNames can be found. They then fail for the same
// reason and form a single group.
TEST(NoClientLibraryTest, FirstUseOfThePoolFailsNamingEveryLibraryTried) {
  Register();
  auto db = sql::DB::Open("oci8", "system/manager@db:1521/ORCL");
  ASSERT_TRUE(db.ok());  // opening the pool makes no connection
  // The first use makes the pool open a connection, which reaches Library::Load and brings its
  // error back here.
  std::string text = (*db)->Ping({}).Text();
  EXPECT_EQ(text,
            "oci8: cannot load the Oracle client library; tried libclntsh.so.12.1, libclntsh.so, "
            "libclntsh.so.18.1, libclntsh.so.19.1, libclntsh.so.20.1, libclntsh.so.21.1, "
            "libclntsh.so.23.1 (cannot open shared object file: No such file or directory)"
            "; hint: install Oracle Instant Client Basic or Basic Light and point the loader at "
            "its directory: a file naming it in /etc/ld.so.conf.d then ldconfig, or "
            "LD_LIBRARY_PATH in the plugin's environment");
  // Still refused, and still clear, on the next use.
  EXPECT_EQ((*db)->Ping({}).Text(), text);
  // The failed attempts must not stay counted as open connections.
  EXPECT_EQ((*db)->Stats().open, 0);
}

TEST(NoClientLibraryTest, EachNameKeepsItsOwnReason) {
  // The first and last names load but lack the OCI functions, so they share a group although a
  // different failure stands between them. Groups follow the order in which their reasons first
  // appeared. The absent middle name alone brings the hint.
  auto lib = Library::LoadFrom({"libm.so.6", "libtdp-absent.so", "libc.so.6"});
  ASSERT_FALSE(lib.ok());
  EXPECT_EQ(lib.error().Text(),
            "oci8: cannot load the Oracle client library; tried libm.so.6, libc.so.6 (it lacks the "
            "function OCIEnvNlsCreate); libtdp-absent.so (cannot open shared object file: No such "
            "file or directory)"
            "; hint: install Oracle Instant Client Basic or Basic Light and point the loader at "
            "its directory: a file naming it in /etc/ld.so.conf.d then ldconfig, or "
            "LD_LIBRARY_PATH in the plugin's environment");
}

}  // namespace
}  // namespace oci8
