// Scan strings of listing selections: the pattern language of one fixed-width
// field (see scanstr.h) and the match that the selection applies to every
// field of every entry it looks at. Both work in place, without allocation.
#include "locktab/scanstr.h"

#include <cstring>

#include "diag/trace.h"

namespace {

bool isWildcard(ORV_UTF16 c, ORV_UTF16 extra) { return c == u'*' || c == u'%' || c == extra || c == 0; }

bool allBlank(const ORV_UTF16* s, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (s[i] != u' ') return false;
  return true;
}

// Moves units [from, from + n) of the field to its start with a zero unit behind.
void moveToFront(ORV_UTF16* field, int32_t from, int32_t n) {
  std::memmove(field, field + from, size_t(n) * sizeof(ORV_UTF16));
  field[n] = 0;
}

}  // namespace

int MakeScanString(ORV_UTF16* field, int32_t* len, int32_t* anyOffset, int32_t width, ORV_UTF16 extraWildcard) {
  DPTRC(TrcFileEnq, 2, u"Make ScanString %.*s\n", int(width), field);
  int32_t first = -1, second = -1;
  for (int32_t i = 0; i < width && second < 0; ++i) {
    if (!isWildcard(field[i], extraWildcard)) continue;
    if (first < 0) first = i;
    else second = i;
  }
  int32_t l = 0, o = ENQ_SCAN_ANCHORED;
  if (allBlank(field, width)) {
    l = 0;
  } else if (first < 0) {
    l = width;  // the whole field, padding included
  } else if (first > 0) {
    l = first;  // the units before the first wildcard, anchored
  } else if (second > 0) {
    l = second - 1;  // between the two wildcards, anywhere
    o = ENQ_SCAN_ANYWHERE;
    moveToFront(field, 1, l);
  } else {
    // One leading wildcard: the rest of the field, blanks included; a lone
    // wildcard followed by blanks does not restrict.
    l = allBlank(field + 1, width - 1) ? 0 : width - 1;
    o = ENQ_SCAN_ANYWHERE;
    moveToFront(field, 1, l);
  }
  if (l == 0) {
    o = ENQ_SCAN_ANYWHERE;
    field[0] = 0;
  }
  *len = l;
  *anyOffset = o;
  DPTRC(TrcFileEnq, 2, u".. O=%d, Len=%d, %.*s\n", int(o), int(l), int(l), field);
  return 0;
}

namespace {

bool matchAt(const ORV_UTF16* literal, const ORV_UTF16* value, int32_t len) {
  for (int32_t i = 0; i < len; ++i) {
    ORV_UTF16 p = literal[i];
    if (p != value[i] && p != u'?' && p != u'@') return false;
  }
  return true;
}

}  // namespace

bool EnqMatchScanString(const ORV_UTF16* literal, const ORV_UTF16* value, int32_t len, int32_t width,
                        int32_t anyOffset) {
  if (len <= 0) return true;
  if (len > width) return false;
  if (anyOffset == ENQ_SCAN_ANCHORED) return matchAt(literal, value, len);
  for (int32_t k = 0; k <= width - len; ++k)
    if (matchAt(literal, value + k, len)) return true;
  return false;
}
