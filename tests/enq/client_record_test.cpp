// The request record's tables: return-code names and texts, location names.
#include <gtest/gtest.h>

#include "enq/enq.h"

TEST(EnqRecord, ReturnCodeNamesAndTexts) {
  struct Row { int rc; const char* name; const char* text; };
  // Every defined code has a name; only some have a text, the rest answer an empty one. Codes 3
  // and -1 have no entry and get "(none)" and "unknown error".
  const Row rows[] = {
      {0, "ORV_O_K", ""},
      {1, "ENQ_FAIL_OWN", ""},
      {2, "ENQ_FAIL", ""},
      {4, "ENQ_INVALID_REQUEST", "invalid data in enque- / deque-request"},
      {8, "ENQ_ERROR", "internal error, see log for details"},
      {16, "ENQ_OVERFLOW", "table overflow"},
      {32, "ENQ_EAGAIN", "operation requires retry in EnqInfo"},
      {64, "ENQ_FAIL_OWN_PARTIAL", ""},
      {128, "ENQ_BUFFER_TOO_SMALL", "buffer too small"},
      {256, "ENQ_NO_MORE_LINES", "no mor lines"},
      {512, "ENQ_WAS_LAST_LINE", "was last line"},
      {3, "(none)", "unknown error"},
      {-1, "(none)", "unknown error"},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(EnqRcName(r.rc), r.name) << r.rc;
    EXPECT_STREQ(EnqRcText(r.rc), r.text) << r.rc;
  }
}

TEST(EnqRecord, LocationTableInValueOrderClosedByEmptyRow) {
  const char* names[] = {"INVALID", "DUMMY", "LOCAL", "REMOTE_TASKHANDLER", "OPTIMIZE",
                         "REMOTENI", "REMOTEHA", "REMOTESA", "SHORTCUT_FOR_TEST", "REMOTESATH"};
  // Row v holds value v, so lookups can index the table by the value.
  for (int v = 0; v < 10; ++v) {
    EXPECT_STREQ(EnqLocationTable[v].Name, names[v]);
    EXPECT_EQ(EnqLocationTable[v].Value, v);
    EXPECT_STREQ(EnqLocationName(v), names[v]);
  }
  // A null name closes the table, and EnqLocationName of a value past the last row answers
  // "INVALID".
  EXPECT_EQ(EnqLocationTable[10].Name, nullptr);
  EXPECT_STREQ(EnqLocationName(10), "INVALID");
}
