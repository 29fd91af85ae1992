// main() of the test programs: APR and libxml2 are set up once for the
// whole program, before any thread, as the library's open does for its
// host (tests also open the analytics subsystem below the frame).
#include <apr_general.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

int main(int argc, char** argv) {
  apr_initialize();
  xmlInitParser();
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  apr_terminate();
  return rc;
}
