// The profile parameter table: the string pool, the sorted table of entries
// with their layer columns, the column setter, the search and the reads that
// every component makes, the iteration and the completion sequence.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "diag/param_int.h"
#include "text/u16.h"
#include "text/u16wrap.h"

namespace orvparam {

// The one process-global state that every function below reads and changes; reset_for_test
// destroys and rebuilds it in place.
State g;

// --- 16-bit text helpers ----------------------------------------------------

int u_cmp(const ORV_UTF16* a, const ORV_UTF16* b) {
  while (*a && *a == *b) a++, b++;
  // Orders by raw unit value, not by locale, so the table is sorted in code-unit order; a name
  // that is a prefix of another sorts first, because its terminator 0 is smaller than any unit.
  return static_cast<int>(*a) - static_cast<int>(*b);
}

// Compares at most n units and stops early at a terminator both share; n of 0 gives 0. A shorter a
// still differs at its terminator, so "ab" against "abc" with n 3 gives 0 - 'c'.
int u_ncmp(const ORV_UTF16* a, const ORV_UTF16* b, size_t n) {
  for (; n > 0; n--, a++, b++) {
    if (*a != *b) return static_cast<int>(*a) - static_cast<int>(*b);
    if (!*a) break;
  }
  return 0;
}

bool u_eq(const ORV_UTF16* a, const ORV_UTF16* b) { return u_cmp(a, b) == 0; }

// Only ASCII a-z are folded; every other unit passes through unchanged.
static ORV_UTF16 ascii_upper(ORV_UTF16 c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }

bool u_ieq(const ORV_UTF16* a, const ORV_UTF16* b) {
  while (*a && ascii_upper(*a) == ascii_upper(*b)) a++, b++;
  return ascii_upper(*a) == ascii_upper(*b);
}

// Returns the first match. An empty needle matches at once, giving hay itself even when hay is
// empty. A non-empty needle never matches at the terminator, so an empty hay gives null.
const ORV_UTF16* u_find(const ORV_UTF16* hay, const ORV_UTF16* needle) {
  size_t n = strlenU16(needle);
  for (; *hay; hay++)
    if (u_ncmp(hay, needle, n) == 0) return hay;
  return n == 0 ? hay : nullptr;
}

namespace {

// Collects formatted units and drops any that would not leave room for a terminator: at most cap -
// 1 are stored. With cap 0 nothing is ever written.
struct Out {
  ORV_UTF16* dst;
  size_t cap;
  size_t n = 0;
  void put(ORV_UTF16 c) {
    if (n + 1 < cap) dst[n++] = c;
  }
};

// Builds the digits in reverse, then writes blanks up to width, the sign, zeros up to prec and the
// digits. Negating through unsigned also covers the most negative value. Example: -42 with width 6
// and prec 3 gives nd 2, zeros 1, len 4, so "  -042". A value of 0 always prints "0".
void put_number(Out& o, long long v, int width, int prec) {
  char digits[32];
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
  int nd = 0;
  do {
    digits[nd++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  int zeros = prec > nd ? prec - nd : 0;
  int len = nd + zeros + (v < 0 ? 1 : 0);
  for (int i = len; i < width; i++) o.put(u' ');
  if (v < 0) o.put(u'-');
  for (int i = 0; i < zeros; i++) o.put(u'0');
  while (nd) o.put(static_cast<ORV_UTF16>(digits[--nd]));
}

}  // namespace

// A small printf for 16-bit texts: %s, %d (with l for long), %c, width and precision. Any other
// conversion character is written as it is, so "%%" gives "%". Output past cap - 1 units is cut.
void u_vformat(ORV_UTF16* dst, size_t cap, const ORV_UTF16* fmt, va_list ap) {
  Out o{dst, cap};
  for (const ORV_UTF16* f = fmt; *f; f++) {
    if (*f != u'%') {
      o.put(*f);
      continue;
    }
    f++;
    int width = 0, prec = -1;
    while (*f >= u'0' && *f <= u'9') width = width * 10 + (*f++ - u'0');
    if (*f == u'.') {
      prec = 0;
      f++;
      while (*f >= u'0' && *f <= u'9') prec = prec * 10 + (*f++ - u'0');
    }
    bool is_long = false;
    while (*f == u'l') is_long = true, f++;
    switch (*f) {
      case u's': {
        const ORV_UTF16* s = va_arg(ap, const ORV_UTF16*);
        // A null text argument prints as "(null)" instead of being read.
        if (!s) s = u"(null)";
        size_t len = strlenU16(s);
        // The precision cuts the text, and the width then pads it on the left.
        if (prec >= 0 && len > static_cast<size_t>(prec)) len = prec;
        for (size_t i = len; i < static_cast<size_t>(width); i++) o.put(u' ');
        for (size_t i = 0; i < len; i++) o.put(s[i]);
        break;
      }
      case u'd':
        put_number(o, is_long ? va_arg(ap, long) : va_arg(ap, int), width, prec);
        break;
      case u'c':
        o.put(static_cast<ORV_UTF16>(va_arg(ap, int)));
        break;
      // A '%' at the very end: stepping back lets the loop's increment land on the terminator
      // again and end the loop.
      case 0:
        f--;
        break;
      default:
        o.put(*f);
        break;
    }
  }
  // o.n is at most cap - 1, so the terminator always fits.
  if (cap) dst[o.n] = 0;
}

void u_format(ORV_UTF16* dst, size_t cap, const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  u_vformat(dst, cap, fmt, ap);
  va_end(ap);
}

// Flushed at once so the message reaches stderr even if the process stops soon after.
void msg(const ORV_UTF16* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintfU16(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

void msg_errno(const ORV_UTF16* text) {
  // errno is copied before strerrorU16 or any output call can change it.
  int e = errno;
  msg(u"%s: %s\n", text, strerrorU16(e));
}

// --- Pool -------------------------------------------------------------------

namespace {

// Each chunk holds kChunkUnits units of text plus one terminator.
constexpr size_t kChunkAlloc = kChunkUnits + 1;  // units incl. one terminator
ORV_UTF16* chunk = nullptr;                       // the chunk being filled
// The texts themselves live for the process; this list exists only so reset_for_test can free the
// chunks.
ORV_UTF16** chunks = nullptr;                     // every chunk, for the reset of tests
size_t chunk_count = 0;
size_t chunk_used = 0;
// A static chunk used when malloc fails, at most once until reset_for_test.
alignas(16) ORV_UTF16 reserve_chunk[kChunkAlloc];
bool reserve_used = false;

}  // namespace

// Keeps a running total of bytes allocated and mirrors it as decimal text into v_MALLOCS (32
// units).
void count_malloc(size_t bytes) {
  g.malloc_bytes += static_cast<long>(bytes);
  u_format(v_MALLOCS, 32, u"%ld", g.malloc_bytes);
}

// Hands out n units plus a terminator. A request that no longer fits starts a new chunk, and the
// rest of the old chunk stays unused. Texts longer than one chunk are refused with a message.
ORV_UTF16* pool_alloc(size_t n) {
  if (n > kChunkUnits) {
    msg(u"%sorvparam(10): line or value too long\n", g.prefix);
    return nullptr;
  }
  if (!chunk || chunk_used + n + 1 > kChunkAlloc) {
    ORV_UTF16* c = static_cast<ORV_UTF16*>(malloc(kChunkAlloc * sizeof(ORV_UTF16)));
    if (c) {
      count_malloc(kChunkAlloc * sizeof(ORV_UTF16));
      void* list = realloc(chunks, (chunk_count + 1) * sizeof(ORV_UTF16*));
      if (list) {
        chunks = static_cast<ORV_UTF16**>(list);
        chunks[chunk_count++] = c;
      }
    } else {
      msg_errno(u"orvparam(11): malloc");
      // The reserve serves once: handing it out again would overwrite texts
      // that callers still hold.
      if (reserve_used) return nullptr;
      reserve_used = true;
      c = reserve_chunk;
    }
    chunk = c;
    chunk_used = 0;
  }
  ORV_UTF16* p = chunk + chunk_used;
  chunk_used += n + 1;
  // Terminated here, so the n units the caller fills in are always a finished text.
  p[n] = 0;
  return p;
}

// Frees every pool chunk, the table, the pair values, the null-terminated kept vector and the
// extra list, then restores the defaults. Every text the pool handed out is invalid afterwards.
void reset_for_test() {
  for (size_t i = 0; i < chunk_count; i++) free(chunks[i]);
  free(chunks);
  chunks = nullptr;
  chunk_count = 0;
  chunk = nullptr;
  chunk_used = 0;
  reserve_used = false;
  free(g.table);
  for (int i = 0; i < g.pairs; i++) free(const_cast<ORV_UTF16*>(g.pair_value[i]));
  if (g.kept)
    for (int i = 0; g.kept[i]; i++) free(g.kept[i]);
  free(g.kept);
  for (int i = 0; i < g.extra_count; i++) {
    free(const_cast<ORV_UTF16*>(g.extra[i].name));
    free(const_cast<ORV_UTF16*>(g.extra[i].value));
  }
  free(g.extra);
  // The explicit destructor and placement new give g the fresh member values of a new State.
  g.~State();
  new (&g) State();
  reset_defaults();
}

// Copies exactly n units, so the source need not be terminated at n.
ORV_UTF16* pool_copy(const ORV_UTF16* text, size_t n) {
  ORV_UTF16* p = pool_alloc(n);
  if (p) {
    memcpy(p, text, n * sizeof(ORV_UTF16));
    p[n] = 0;
  }
  return p;
}

ORV_UTF16* pool_copy(const ORV_UTF16* text) { return pool_copy(text, strlenU16(text)); }

// --- Table ------------------------------------------------------------------

const ORV_UTF16** column_ptr(ProfileEntry* e, int column) {
  // The current value field is not reachable through a column number; an unknown number gives
  // null, which orvparam_set turns into abort.
  switch (column) {
    case 11: return &e->c11;
    case 12: return &e->c12;
    case 13: return &e->c13;
    case 21: return &e->c21;
    case 23: return &e->c23;
    case 24: return &e->c24;
    case 31: return &e->c31;
    case 32: return &e->c32;
    case 33: return &e->c33;
    case 34: return &e->c34;
    default: return nullptr;
  }
}

// Entries made by add_entry carry kNotIn in column 11; both the pointer and an equal text count.
bool is_builtin(const ProfileEntry* e) { return e->c11 != kNotIn && !u_eq(e->c11, kNotIn); }

static int compare_entries(const void* a, const void* b) {
  return u_cmp(static_cast<const ProfileEntry*>(a)->name, static_cast<const ProfileEntry*>(b)->name);
}

// qsort is not stable; equal names end up adjacent, which the duplicate check in orvparam_complete
// relies on.
void sort_table() { qsort(g.table, g.count, sizeof(ProfileEntry), compare_entries); }

// With a replacement search installed it always replaces the binary search. A null name or an
// empty table gives null before either search runs.
ProfileEntry* find(const ORV_UTF16* name) {
  if (!name || !g.table || g.count == 0) return nullptr;
  if (g.lookup) return g.lookup(&name, g.table);
  int lo = 0, hi = g.count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = u_cmp(name, g.table[mid].name);
    if (c == 0) return &g.table[mid];
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return nullptr;
}

// Every column and the value get the same pointer, so each column starts out inheriting and
// pass_on can follow them.
static void init_entry(ProfileEntry* e, const ORV_UTF16* name, const ORV_UTF16* def) {
  e->name = name;
  e->c11 = e->c12 = e->c13 = e->c21 = e->c23 = e->c24 = def;
  e->c31 = e->c32 = e->c33 = e->c34 = e->value = def;
  e->resolved24 = e->resolved34 = 0;
}

// Grows the table by growth entries when it is full and copies the name into the pool. Null on a
// failed realloc or copy. Any entry pointer taken before the call may be stale afterwards, because
// realloc and memmove both move entries.
ProfileEntry* add_entry(const ORV_UTF16* name, int growth) {
  if (g.count >= g.capacity) {
    int cap = g.capacity + growth;
    void* t = realloc(g.table, static_cast<size_t>(cap) * sizeof(ProfileEntry));
    if (!t) return nullptr;
    count_malloc(static_cast<size_t>(growth) * sizeof(ProfileEntry));
    g.table = static_cast<ProfileEntry*>(t);
    g.capacity = cap;
  }
  ORV_UTF16* n = pool_copy(name);
  if (!n) return nullptr;
  // The table stays sorted: the new entry goes in at its place.
  int lo = 0, hi = g.count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (u_cmp(g.table[mid].name, n) < 0) lo = mid + 1;
    else hi = mid;
  }
  memmove(&g.table[lo + 1], &g.table[lo], static_cast<size_t>(g.count - lo) * sizeof(ProfileEntry));
  g.count++;
  init_entry(&g.table[lo], n, kNotIn);
  return &g.table[lo];
}

// Capacity covers the defaults and the extra list, so apply_extra's additions normally need no
// realloc. Default entries point straight at g_defaults' texts.
static bool build_table() {
  g.capacity = static_cast<int>(g_default_count) + g.extra_count;
  g.table = static_cast<ProfileEntry*>(malloc(static_cast<size_t>(g.capacity) * sizeof(ProfileEntry)));
  if (!g.table) {
    g.capacity = 0;
    return false;
  }
  count_malloc(static_cast<size_t>(g.capacity) * sizeof(ProfileEntry));
  for (size_t i = 0; i < g_default_count; i++)
    init_entry(&g.table[i], g_defaults[i].name, g_defaults[i].def);
  g.count = static_cast<int>(g_default_count);
  sort_table();
  return true;
}

// The columns that inherit from each column, in the order of the layers.
static void pass_on(ProfileEntry* e, int column, const ORV_UTF16* old, const ORV_UTF16* text) {
  // Each row names a column and up to two columns that inherit from it; a 0 ends a row early.
  static const int kChildren[][3] = {
      // column, inheritors
      {11, 13, 21}, {12, 21, 0}, {21, 23, 31}, {23, 24, 0},
      {31, 32, 0},  {32, 33, 0}, {33, 34, 0},
  };
  for (const auto& row : kChildren) {
    if (row[0] != column) continue;
    for (int k = 1; k < 3 && row[k]; k++) {
      const ORV_UTF16** child = column_ptr(e, row[k]);
      // Inheritance is pointer identity: a child that holds an equal text in another buffer counts
      // as having its own value and keeps it. The recursion runs before the child is overwritten,
      // so grandchildren are still compared with the old pointer.
      if (*child == old) {
        pass_on(e, row[k], old, text);
        *child = text;
      }
    }
  }
  if (column == 34 && e->value == old) e->value = text;
}

}  // namespace orvparam

using namespace orvparam;

// Example: setting column 21 while 23, 24, 31 to 34 and the value all hold its old pointer moves
// every one of them to the new text; a column that already had its own value stops the chain below
// it.
void orvparam_set(ProfileEntry* entry, const ORV_UTF16* text, int column) {
  const ORV_UTF16** target = column_ptr(entry, column);
  if (!target) abort();  // a column number outside the layers is a programming error
  // pass_on must see the target's old pointer, so the target is written only after it returns.
  pass_on(entry, column, *target, text);
  *target = text;
}

// --- Reads ------------------------------------------------------------------

static void count_read(const ORV_UTF16* name) {
  // Names beginning with '$' are read without being counted.
  if (name[0] == u'$') return;
  g.reads++;
  // At least five digits, zero-filled: read 42 is written as "00042".
  u_format(v_CALLS, 16, u"%5.5ld", g.reads);
  strncpy_sU16(v_CALL_LAST_NAME, 499, name, 498);
}

// A read is counted even when no entry is found.
ProfileEntry* orvparam_entry(const ORV_UTF16* name) {
  if (!name) return nullptr;
  if (g.need_complete) orvparam_complete();
  ProfileEntry* e = find(name);
  count_read(name);
  return e;
}

const ORV_UTF16* orvparam_value(const ORV_UTF16* name) {
  ProfileEntry* e = orvparam_entry(name);
  return e ? e->value : nullptr;
}

void orvparam_columns(const ORV_UTF16* name, const ORV_UTF16** c11, const ORV_UTF16** c13,
                      const ORV_UTF16** c21, const ORV_UTF16** c23, const ORV_UTF16** c24,
                      uint8_t* resolved24, const ORV_UTF16** c31, const ORV_UTF16** c32,
                      const ORV_UTF16** c33, const ORV_UTF16** c34, uint8_t* resolved34,
                      const ORV_UTF16** value) {
  ProfileEntry* e = orvparam_entry(name);
  if (c11) *c11 = e ? e->c11 : nullptr;
  if (c13) *c13 = e ? e->c13 : nullptr;
  if (c21) *c21 = e ? e->c21 : nullptr;
  if (c23) *c23 = e ? e->c23 : nullptr;
  if (c24) *c24 = e ? e->c24 : nullptr;
  if (resolved24) *resolved24 = e ? e->resolved24 : 0;
  if (c31) *c31 = e ? e->c31 : nullptr;
  if (c32) *c32 = e ? e->c32 : nullptr;
  if (c33) *c33 = e ? e->c33 : nullptr;
  if (c34) *c34 = e ? e->c34 : nullptr;
  if (resolved34) *resolved34 = e ? e->resolved34 : 0;
  if (value) *value = e ? e->value : nullptr;
}

// A column without a value of its own holds the very pointer of the one it
// inherits from: a column that differs from the one before it was given. An
// entry without a built-in column (one a replacement search hands out) is
// named by whoever gave it its value.
bool orvparam_named_by_profile(const ORV_UTF16* name) {
  // Pointer comparison: column 21 differs from 11 when "DEFAULT.PFL" or the extra list set it, 31
  // differs from 21 when the instance profile did, and 32 differs from 31 when the command line
  // did.
  ProfileEntry* e = orvparam_entry(name);
  if (e == nullptr) return false;
  if (e->c11 == nullptr) return e->value != nullptr;
  return e->c21 != e->c11 || e->c31 != e->c21 || e->c32 != e->c31;
}

// Looks the name up directly: not counted as a read.
const ORV_UTF16* orvparam_default_value(const ORV_UTF16* name) {
  if (g.need_complete) orvparam_complete();
  ProfileEntry* e = find(name);
  return e ? e->c11 : nullptr;
}

const ORV_UTF16* orvparam_pfl_value(const ORV_UTF16* name) {
  if (g.need_complete) orvparam_complete();
  ProfileEntry* e = find(name);
  return e ? e->c24 : nullptr;
}

void orvparam_set_lookup(ProfileLookupFn fn) { g.lookup = fn; }

void orvparam_quiet() { g.verbose = false; }
void orvparam_no_sysname() { g.sysname_unused = true; }

// --- Extra parameters -------------------------------------------------------

static void free_extra() {
  for (int i = 0; i < g.extra_count; i++) {
    free(const_cast<ORV_UTF16*>(g.extra[i].name));
    free(const_cast<ORV_UTF16*>(g.extra[i].value));
  }
  free(g.extra);
  g.extra = nullptr;
  g.extra_count = 0;
}

static ORV_UTF16* heap_copy(const ORV_UTF16* s) {
  size_t n = strlenU16(s) + 1;
  ORV_UTF16* p = static_cast<ORV_UTF16*>(malloc(n * sizeof(ORV_UTF16)));
  if (p) memcpy(p, s, n * sizeof(ORV_UTF16));
  return p;
}

// The count stops at the first pair with a null name or value; a null list counts 0 pairs but is
// still stored, so a second call returns -3. calloc leaves one zeroed pair after the copies.
int orvparam_set_extra(const ProfilePair* list, unsigned char mode) {
  if (!g.need_complete) return -1;
  if (g.argv_called) return -2;
  if (g.extra) return -3;
  int n = 0;
  while (list && list[n].name && list[n].value) n++;
  g.extra = static_cast<ProfilePair*>(calloc(static_cast<size_t>(n) + 1, sizeof(ProfilePair)));
  if (!g.extra) return -2;
  for (int i = 0; i < n; i++) {
    ORV_UTF16* name = heap_copy(list[i].name);
    ORV_UTF16* value = name ? heap_copy(list[i].value) : nullptr;
    // On a failed copy everything is freed and g.extra is null again, so the call may be repeated.
    if (!value) {
      free(name);
      free_extra();
      return -4;
    }
    g.extra[i] = {name, value};
    // Counted per finished pair so free_extra frees only complete pairs.
    g.extra_count = i + 1;
  }
  g.extra_mode = mode;
  return 0;
}

// Runs after the instance profile is read. An unknown name becomes a new entry whose column 21
// passes the value down to all later columns. With mode 0, a known name gets column 12, which
// reaches 21 only while 21 still inherits, and column 31, which a command-line column 32 keeps
// over. A failed add_entry skips the pair.
static void apply_extra() {
  for (int i = 0; i < g.extra_count; i++) {
    ProfileEntry* e = find(g.extra[i].name);
    if (!e) {
      e = add_entry(g.extra[i].name, 1);
      if (!e) continue;
      orvparam_set(e, g.extra[i].value, 21);
    } else if (g.extra_mode == 0) {
      orvparam_set(e, g.extra[i].value, 12);
      orvparam_set(e, g.extra[i].value, 31);
    }
  }
}

// --- Iteration --------------------------------------------------------------

int orvparam_count() {
  if (g.need_complete) orvparam_complete();
  return g.count;
}

ProfileEntry* orvparam_at(int index) {
  if (g.need_complete) orvparam_complete();
  return (index < 0 || index >= g.count) ? nullptr : &g.table[index];
}

// The prefix is copied (at most 4095 units). Since the table is sorted, the cursor moves to the
// first name not before it. Example: "ab" skips "aa", stops at "ab" or later. An empty prefix
// leaves the cursor at 0.
void orvparam_first(const ORV_UTF16* prefix) {
  if (g.need_complete) orvparam_complete();
  strncpy_sU16(g.filter, 4096, prefix ? prefix : u"", 4095);
  size_t n = strlenU16(g.filter);
  g.cursor = 0;
  while (g.cursor < g.count && u_ncmp(g.table[g.cursor].name, g.filter, n) < 0) g.cursor++;
}

void orvparam_rewind() {
  if (g.need_complete) orvparam_complete();
  g.cursor = 0;
  g.filter[0] = 0;
}

// The entry at the cursor, or null at the end (which also parks the cursor).
static ProfileEntry* cursor_entry() {
  if (g.cursor >= g.count) return nullptr;
  ProfileEntry* e = &g.table[g.cursor];
  size_t n = strlenU16(g.filter);
  if (n && u_ncmp(e->name, g.filter, n) != 0) {
    g.cursor = g.count;
    return nullptr;
  }
  g.cursor++;
  return e;
}

int orvparam_next_changed(const ORV_UTF16** name, const ORV_UTF16** value,
                          const ORV_UTF16** pfl_value) {
  if (g.need_complete) orvparam_complete();
  ProfileEntry* e = cursor_entry();
  if (!e) return 0;
  *name = e->name;
  if (!is_builtin(e)) {
    *value = e->c34, *pfl_value = nullptr;
    return 1;
  }
  // Text comparison, unlike orvparam_named_by_profile: a command-line value equal to the built-in
  // text still counts as unchanged.
  if (u_eq(e->c32, e->c11) && u_eq(e->c34, e->c24)) {
    *value = nullptr, *pfl_value = e->c24;
    return 2;
  }
  *value = e->c34, *pfl_value = e->c24;
  return 3;
}

int orvparam_next_set(const ORV_UTF16** name, const ORV_UTF16** value, const ORV_UTF16** pfl_value) {
  if (g.need_complete) orvparam_complete();
  ProfileEntry* e = cursor_entry();
  if (!e) return 0;
  *name = e->name;
  if (!is_builtin(e)) {
    *value = e->c32, *pfl_value = nullptr;
    return 1;
  }
  if (u_eq(e->c32, e->c11)) {
    *value = nullptr, *pfl_value = e->c21;
    return 2;
  }
  *value = e->c32, *pfl_value = e->c21;
  return 3;
}

// --- Completion -------------------------------------------------------------

void orvparam_complete() {
  if (!g.need_complete) return;
  // Cleared first: reads made during completion search the table as it stands.
  g.need_complete = false;
  // need_complete is already false, so a failed build is not retried and later reads find no
  // table.
  if (!build_table()) return;
  // Column 13 is first treated by expand_sysnr over all entries, then by two expand_refs passes,
  // the second with true as its last argument.
  for (int i = 0; i < g.count; i++) expand_sysnr(&g.table[i], 13);
  for (int i = 0; i < g.count; i++) expand_refs(&g.table[i], 13, 1, false);
  for (int i = 0; i < g.count; i++) expand_refs(&g.table[i], 13, 1, true);
  // The command line is applied before the instance profile is read, and "DEFAULT.PFL" after the
  // computed values.
  apply_command_line();
  orvparam_read_profile();
  computed_startup_values();
  orvparam_read_default_pfl();
  apply_extra();
  orvparam_expand_layer(23, 24);
  orvparam_expand_layer(33, 34);
  // Duplicates are adjacent after sorting; only the first pair found is reported.
  for (int i = 0; i + 1 < g.count; i++) {
    if (u_eq(g.table[i].name, g.table[i + 1].name)) {
      msg(u"%sorvparam: Duplicate Profile Parameter \"%s\"\n", g.prefix, g.table[i].name);
      break;
    }
  }
  orvparam_check();
}

