// Profile files and value expansion: the instance profile (column 31) and
// "DEFAULT.PFL" (column 21), the expansion of $$, $(NAME), %(NAME) and the
// computed "(Default)" paths, the computed start-up values and the consistency
// checks after completion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/param_int.h"
#include "os/sysinfo.h"
#include "text/u16char.h"
#include "text/u16wrap.h"

namespace orvparam {

namespace {

constexpr int kIllegalMax = 100;        // illegal bytes before the reading stops
constexpr size_t kPflLine = 4095;       // units of a "DEFAULT.PFL" line buffer
bool path_rows_sorted = false;

// --- UTF-8 input -------------------------------------------------------------

// One character of UTF-8 as 16-bit units: a unit (>= 0), -1 at end of file,
// or -2 for an illegal sequence; then the stream stands at the first bad byte
// and the caller skips one byte. A character above U+FFFF comes as a pair.
struct Utf8In {
  FILE* f;
  int pending = -1;  // low surrogate still to hand out

  int get() {
    if (pending >= 0) {
      int u = pending;
      pending = -1;
      return u;
    }
    int c = getc(f);
    if (c == EOF) return -1;
    if (c < 0x80) return c;
    unsigned char seq[4] = {static_cast<unsigned char>(c)};
    int want = Utf8LeadBytes(seq[0]), got = 1;
    for (int d; got < want && (d = getc(f)) != EOF; got++) seq[got] = static_cast<unsigned char>(d);
    uint32_t v = 0;
    if (Utf8CharAt(seq, size_t(got), &v) == 0) {
      // Back to the first byte: only it is skipped.
      for (int k = got - 1; k >= 0; k--) ungetc(seq[k], f);
      return -2;
    }
    ORV_UTF16 units[2];
    if (U16PutChar(v, units) == 2) pending = units[1];
    return units[0];
  }
  void skip_byte() { getc(f); }
};

// Opens a profile for reading. Only a regular file is a profile: a device
// such as /dev/zero never ends and a FIFO blocks the opening, so anything
// else is refused with EISDIR (a directory) or EINVAL and null.
FILE* openProfile(const ORV_UTF16* path) {
  int fd = openU16(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = err;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) close(fd);
  return f;
}

// --- Instance profile ---------------------------------------------------------

struct PfReader {
  Utf8In in;
  const ORV_UTF16* file;
  int line = 1;
  bool cancelled = false;

  // Counts one illegal sequence and skips its first byte; true when the
  // reading must stop.
  bool illegal() {
    in.skip_byte();
    if (++g.illegal_bytes > kIllegalMax) {
      msg(u"%sorvparam(18): %s: reading canceld after %d illegal bytes\n", g.prefix, file,
          g.illegal_bytes);
      cancelled = true;
    }
    return cancelled;
  }
  // Skips to the end of the line (the LF is consumed); -1 at end of file.
  void skip_line() {
    for (;;) {
      int c = in.get();
      if (c == -1) return;
      if (c == -2) {
        if (illegal()) return;
        continue;
      }
      if (c == u'\n') {
        line++;
        return;
      }
    }
  }
  bool read_line();
  void store(const ORV_UTF16* name, const ORV_UTF16* value);
};

void PfReader::store(const ORV_UTF16* name, const ORV_UTF16* value) {
  size_t nl = strlenU16(name), vl = strlenU16(value);
  // The line's own place in the pool: name and value with both terminators.
  ORV_UTF16* place = pool_alloc(nl + vl + 1);
  if (!place) return;
  memcpy(place, name, (nl + 1) * sizeof(ORV_UTF16));
  ORV_UTF16* val = place + nl + 1;
  memcpy(val, value, (vl + 1) * sizeof(ORV_UTF16));
  ProfileEntry* e = find(place);
  if (e) {
    orvparam_set(e, val, 31);
  } else {
    e = add_entry(place, 30);
    if (!e) {
      msg_errno(u"orvparam(5): realloc");
      g.count = 0;  // the table is dropped: every later read answers null
      return;
    }
    e->c31 = e->c32 = e->c33 = e->c34 = e->value = val;
  }
  if (u_eq(place, u"ORVSYSTEM") && !g.sysnr_fixed && val[0] >= u'0' && val[0] <= u'9' &&
      val[1] >= u'0' && val[1] <= u'9') {
    g.sysnr[0] = val[0], g.sysnr[1] = val[1], g.sysnr[2] = 0;
    g.sysnr_fixed = true;
  }
  if (u_eq(place, u"ORVSYSTEMNAME") && !g.sysname_set) {
    strncpy_sU16(v_ORVSYSTEMNAME, 200, val, 199);
    g.sysname_set = true;
  }
}

// Reads one line; false at end of file or when the reading is cancelled.
bool PfReader::read_line() {
  int c;
  do {
    c = in.get();
    if (c == u'\n') {
      line++;
      return true;
    }
  } while (c == u' ' || c == u'\t' || c == u'\r');
  if (c == -1) return false;
  if (c == -2) {
    msg(u"%sorvparam(18): %s: line %d starts with illegal byte sequence\n", g.prefix, file, line);
    if (illegal()) return false;
    skip_line();
    return !cancelled;
  }
  if (c == u'#') {
    skip_line();
    return !cancelled;
  }
  if (c == u'G') {
    int d = in.get();
    if (d == u'R') {
      skip_line();
      return !cancelled;
    }
    if (d == -2) in.pending = -3;  // handled below as an illegal unit in the name
    else if (d >= 0) in.pending = d;
  }
  // Name and value share one chunk: kChunkUnits including both terminators.
  static ORV_UTF16 buf[kChunkUnits];
  size_t n = 0;
  bool too_long = false;
  auto put = [&](int u) {
    if (n + 2 <= kChunkUnits) buf[n++] = static_cast<ORV_UTF16>(u);
    else too_long = true;
  };
  auto next = [&]() {
    if (in.pending == -3) {
      in.pending = -1;
      return -2;
    }
    return in.get();
  };
  int lineno = line;
  put(c);
  for (;;) {
    c = next();
    if (c == -1 || c == u'=' || c == u'\r' || c == u'\n') break;
    if (c == -2) {
      msg(u"%sorvparam(17): %s: line %d illegal byte sequence in name\n", g.prefix, file, lineno);
      if (illegal()) return false;
      c = u'#';
    }
    put(c);
  }
  g.pf_lines++;
  while (n && (buf[n - 1] == u' ' || buf[n - 1] == u'\t')) n--;
  buf[n++] = 0;
  size_t name_len = n - 1;
  if (c != u'=') {
    msg(u"%sorvparam(6): %s: missing '=' in line %d\n", g.prefix, file, lineno);
    if (c == u'\n') line++;
    else if (c == u'\r') skip_line();
    return c != -1 && !cancelled;
  }
  size_t vstart = n;
  bool lead = true;
  for (;;) {
    c = in.get();
    if (c == -1 || c == u'\r' || c == u'\n') break;
    if (c == -2) {
      msg(u"%sorvparam(16): %s: line %d illegal byte sequence in value\n", g.prefix, file, lineno);
      if (illegal()) return false;
      c = u'#';
    }
    if (lead && (c == u' ' || c == u'\t')) continue;
    lead = false;
    put(c);
  }
  while (n > vstart && (buf[n - 1] == u' ' || buf[n - 1] == u'\t')) n--;
  if (n + 1 > kChunkUnits) too_long = true;
  if (c == u'\n') line++;
  else if (c == u'\r') skip_line();
  if (too_long) {
    msg(u"%sorvparam(7): %s: line %d is too long\n", g.prefix, file, lineno);
    return c != -1 && !cancelled;
  }
  buf[n] = 0;
  (void)name_len;
  store(buf, buf + vstart);
  return c != -1 && !cancelled;
}

// --- Expansion ------------------------------------------------------------------

int layer_of(int column) { return column == 33 ? 3 : column == 23 ? 2 : 1; }

// Replaces the units [from, to) of the column's text by insert.
bool replace_part(ProfileEntry* e, int column, size_t from, size_t to, const ORV_UTF16* insert) {
  const ORV_UTF16* text = *column_ptr(e, column);
  size_t tl = strlenU16(text), il = strlenU16(insert);
  size_t n = tl - (to - from) + il;
  ORV_UTF16* p = pool_alloc(n);
  if (!p) return false;
  memcpy(p, text, from * sizeof(ORV_UTF16));
  memcpy(p + from, insert, il * sizeof(ORV_UTF16));
  memcpy(p + from + il, text + to, (tl - to) * sizeof(ORV_UTF16));
  p[n] = 0;
  orvparam_set(e, p, column);
  return true;
}

const ProfilePathRow* path_row(const ORV_UTF16* name) {
  if (!path_rows_sorted) {
    qsort(g_path_rows, g_path_row_count, sizeof(ProfilePathRow), [](const void* a, const void* b) {
      return u_cmp(static_cast<const ProfilePathRow*>(a)->name, static_cast<const ProfilePathRow*>(b)->name);
    });
    path_rows_sorted = true;
  }
  size_t lo = 0, hi = g_path_row_count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = u_cmp(name, g_path_rows[mid].name);
    if (c == 0) return &g_path_rows[mid];
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return nullptr;
}

// A part of a computed path: the parameter's value at the layer, resolved
// first like a reference.
const ORV_UTF16* path_part(ProfileEntry* e, const ORV_UTF16* param, int layer, int depth) {
  if (depth > kMaxDepth) {
    msg(u"%sorvparam(?): %s = %s recursive.\n", g.prefix, e->name, *column_ptr(e, layer == 3 ? 33 : 23));
    return u"";
  }
  ProfileEntry* p = orvparam_entry(param);
  if (!p) return u"";
  if (layer == 3) {
    if (!p->resolved34) resolve_entry(p, 3, depth + 1);
    return p->c34 ? p->c34 : u"";
  }
  if (!p->resolved24) resolve_entry(p, 2, depth + 1);
  return p->c24 ? p->c24 : u"";
}

ORV_UTF16 separator_of(const ORV_UTF16* platform) {
  if (u_eq(platform, u"ORVonUNIX") || u_eq(platform, u"ORVonOS400")) return u'/';
  if (u_eq(platform, u"ORVonNT") || u_eq(platform, u"ORVonOS2x")) return u'\\';
  return 0;
}

// Every profile-file value is at most a chunk: a computed path as well.
ORV_UTF16 path_buf[kChunkUnits + 1];

}  // namespace


const ORV_UTF16* platform_value() {
  ProfileEntry* e = find(u"GetDsCtrl");
  if (e && e->value && e->value[0]) return e->value;
  // Paths on this platform join with '/'.
  return u"ORVonUNIX";
}

void expand_sysnr(ProfileEntry* e, int column) {
  const ORV_UTF16* text = *column_ptr(e, column);
  if (!text || !u_find(text, u"$$")) return;
  std::u16string out;
  for (const ORV_UTF16* p = text; *p;) {
    if (p[0] == u'$' && p[1] == u'$') {
      out += g.sysnr;
      p += 2;
    } else {
      out += *p++;
    }
  }
  ORV_UTF16* copy = pool_copy(out.c_str(), out.size());
  if (copy) orvparam_set(e, copy, column);
}

// Replaces the references in one column of e: "$(NAME)" by parameter NAME's
// value at the column's layer (33: layer 3, 23: layer 2, else 1; at layers 2
// and 3 NAME's own value is resolved first), or with env "%(NAME)" by
// environment variable NAME (cut to a chunk; an unset one is empty). After
// each replacement the search starts over, so a value may bring references
// of its own; depth counts the replacements. A reference to e itself, or one
// beyond kMaxDepth, stops the expansion (messages 13 and 12); one without its
// ')' (message 15) or naming no parameter (message 14, verbose only) stays as
// it is. Each new text is taken from the pool; a full pool stops the
// expansion.
void expand_refs(ProfileEntry* e, int column, int depth, bool env) {
  const ORV_UTF16 open[] = {env ? u'%' : u'$', u'(', 0};
  int layer = layer_of(column);
  size_t from = 0;
  for (;;) {
    const ORV_UTF16* text = *column_ptr(e, column);
    if (!text) return;
    const ORV_UTF16* p = u_find(text + from, open);
    if (!p) return;
    if (depth > kMaxDepth) {
      msg(u"%sorvparam(12): %s = %s recursive.\n", g.prefix, e->name, text);
      return;
    }
    size_t at = static_cast<size_t>(p - text);
    const ORV_UTF16* close = p + 2;
    while (*close && *close != u')') close++;
    if (!*close) {
      msg(u"%sorvparam(15): %s: '%c' missing.\n", g.prefix, e->name, u')');
      from = at + 2;
      continue;
    }
    // Heap copies: resolution recurses, and callers may run on small stacks.
    std::u16string name_s(p + 2, static_cast<size_t>(close - (p + 2)));
    const ORV_UTF16* name = name_s.c_str();
    if (u_eq(name, e->name)) {
      msg(u"%sorvparam(13): %s = %s recursive.\n", g.prefix, e->name, text);
      return;
    }
    const ORV_UTF16* val = nullptr;
    std::u16string env_s;
    if (env) {
      // A name that has no UTF-8 form names no variable.
      std::string n8(name_s.size() * 3 + 1, '\0');
      const char* v = U16ToUtf8Arg(n8.data(), n8.size(), name, "expand_refs", "n8", "n8.size()") == 0
                          ? getenv(n8.c_str())
                          : nullptr;
      // The value cut to fit; invalid UTF-8 becomes U+FFFD.
      env_s.assign(kChunkUnits + 1, u'\0');
      int units = 0;
      RscpUtf8ToU16Z(env_s.data(), int(env_s.size()), &units, v ? v : "");
      val = env_s.c_str();
    } else {
      ProfileEntry* ref = orvparam_entry(name);
      if (ref) {
        if (layer == 3) {
          if (!ref->resolved34) resolve_entry(ref, 3, depth + 1);
          val = ref->c34;
        } else if (layer == 2) {
          if (!ref->resolved24) resolve_entry(ref, 2, depth + 1);
          val = ref->c24;
        } else {
          val = ref->c13;
        }
      }
    }
    if (!val) {
      if (g.verbose) msg(u"%sorvparam(14): %s (ref.by %s) missing.\n", g.prefix, name, e->name);
      from = static_cast<size_t>(close - text) + 1;
      continue;
    }
    if (!replace_part(e, column, at, static_cast<size_t>(close - text) + 1, val)) return;
    from = 0;
    depth++;
  }
}

void compute_default(ProfileEntry* e, int column, int depth) {
  int layer = column == 34 ? 3 : 2;
  const ORV_UTF16* src = *column_ptr(e, column == 34 ? 33 : 23);
  uint8_t* flag = column == 34 ? &e->resolved34 : &e->resolved24;
  if (!src || !u_find(src, u"(Default)")) {
    *flag = 1;
    return;
  }
  const ProfilePathRow* row = path_row(e->name);
  if (!row) return;  // keeps its text; the flag stays unset
  std::u16string dir_s = path_part(e, row->dir, layer, depth);
  std::u16string file_s = path_part(e, row->file, layer, depth);
  if (row->sysnr_flag && row->sysnr_flag[0] && row->sysnr_flag[0] != u' ') {
    ProfileEntry* s = find(u"ORVSYSTEM");
    if (s && s->value) file_s += s->value;
  }
  const ORV_UTF16* dir = dir_s.c_str();
  const ORV_UTF16* file = file_s.c_str();
  const ORV_UTF16* platform = platform_value();
  ORV_UTF16 sep = separator_of(platform);
  if (!sep) {
    static const ORV_UTF16 kNoTarget[] = u"orvparam: target not implemented in Function GetDsSpec";
    msg(u"%s%s\n", g.prefix, kNoTarget);
    strncpy_sU16(path_buf, kChunkUnits + 1, kNoTarget, kChunkUnits);
  } else if (dir[0] && file[0]) {
    u_format(path_buf, kChunkUnits + 1, u"%s%c%s", dir, sep, file);
  } else {
    u_format(path_buf, kChunkUnits + 1, u"%s%s", dir, file);
  }
  if (column == 34 && e->c24 && u_eq(path_buf, e->c24)) {
    orvparam_set(e, e->c24, 34);
  } else {
    ORV_UTF16* p = pool_copy(path_buf);
    if (p) orvparam_set(e, p, column);
  }
  *flag = 1;
}

void resolve_entry(ProfileEntry* e, int layer, int depth) {
  int column = layer == 3 ? 33 : 23;
  expand_sysnr(e, column);
  expand_refs(e, column, depth, false);
  compute_default(e, column + 1, depth);
}

void computed_startup_values() {
  ProfileEntry* lh = find(u"ORVLOCALHOST");
  ProfileEntry* gh = find(u"ORVGLOBALHOST");
  ProfileEntry* sn = find(u"ORVSYSTEMNAME");
  ProfileEntry* sy = find(u"ORVSYSTEM");
  const ORV_UTF16* local = lh ? lh->c32 : u"";
  u_format(v_LOCALHOSTPATH, 600, u"//%s/orvloc/", local);
  NtUncToLocalPath(v_LOCALHOSTPATH);
  if (gh && lh && u_ieq(gh->c32, lh->c31)) {
    if (g.env_msid)
      u_format(v_GLOBALHOSTPATH, 800, u"//%s/orvmnt%s/", gh->c32, sn ? sn->c32 : u"");
    else
      u_format(v_GLOBALHOSTPATH, 800, u"//%s/orvmnt/", gh->c32);
    NtUncToLocalPath(v_GLOBALHOSTPATH);
  }
  if (g.env_msid) {
    u_format(v_LOCALHOSTSIDPATH, 800, u"//%s/orvloc%s_%s/", local, sn ? sn->c32 : u"",
             sy ? sy->c32 : u"");
    NtUncToLocalPath(v_LOCALHOSTSIDPATH);
  } else {
    strncpy_sU16(v_LOCALHOSTSIDPATH, 800, v_LOCALHOSTPATH, 799);
  }
  ProfileEntry* pm = find(u"PHYS_MEMSIZE");
  const ORV_UTF16* phys = pm ? pm->c31 : nullptr;
  long mb = 0;
  for (const ORV_UTF16* s = phys ? phys : u""; *s >= u'0' && *s <= u'9'; s++) mb = mb * 10 + (*s - u'0');
  u_format(v_heap_area_total, 32, u"%ld", mb * 1048576L);
  struct {
    const ORV_UTF16* name;
    ORV_UTF16* buf;
  } mem[] = {{u"em/initial_size_MB", v_em_initial_size}, {u"rdisp/ROLL_SHM", v_roll_shm},
             {u"rdisp/ROLL_MAXFS", v_roll_maxfs},       {u"rdisp/PG_SHM", v_pg_shm},
             {u"rdisp/PG_MAXFS", v_pg_maxfs},           {u"em/global_area_MB", v_em_global_area}};
  for (auto& m : mem) NtMemParamRule(g_seams.phys_mem_mb(), phys, m.name, m.buf);
  ProfileEntry* in = find(u"INSTANCE_NAME");
  const ORV_UTF16* inst = in && in->value ? in->value : u"";
  v_instance_properties[0] = 0;
  if (inst[0] == u'J' || inst[0] == u'j')
    strcpy_sU16(v_instance_properties, 200, u"$(jstartup/icm_properties)$(FILE_SEP)$(jstartup/j2ee_properties)");
  ORV_UTF16 up[9] = {};
  for (int i = 0; i < 8 && inst[i]; i++) up[i] = (inst[i] >= u'a' && inst[i] <= u'z') ? inst[i] - 32 : inst[i];
  if (u_ncmp(up, u"JC", 2) == 0 || u_ncmp(up, u"DCENTRAL", 8) == 0) {
    size_t l = strlenU16(v_instance_properties);
    strcpy_sU16(v_instance_properties + l, 200 - l, u"$(FILE_SEP)$(jstartup/sdm_properties)");
  }
}

}  // namespace orvparam

using namespace orvparam;

void orvparam_read_profile() {
  if (!g.argv_called) {
    msg(u"%sorvparam: orvargv( argc, argv) has not been called.\n", g.prefix);
    read_env_switches();
    set_share_defaults();
    if (!g.env_700) apply_overrides();
  }
  if (g.sysnr[0] == u'?' && g.sysnr[1] == u'?' && !g.sysnr_fixed) {
    const char* env = getenv("ORVSYSTEM");
    strcpy_sU16(g.sysnr, 3, u"00");
    if (env) {
      if (strlen(env) == 2 && env[0] >= '0' && env[0] <= '9' && env[1] >= '0' && env[1] <= '9') {
        g.sysnr[0] = static_cast<ORV_UTF16>(env[0]), g.sysnr[1] = static_cast<ORV_UTF16>(env[1]);
      } else {
        msg(u"%sorvparam(9): environment variable $%s format error.\n", g.prefix, u"ORVSYSTEM");
        msg(u"%sorvparam(9): $%s takes two digits (07 for system 7): system 00 is used.\n", g.prefix,
            u"ORVSYSTEM");
      }
    }
  }
  ORV_UTF16 name[4096] = {};
  for (int i = 0; i < g.pairs; i++) {
    if (u_eq(g.pair_name[i], u"ORVPROFILE")) {
      strncpy_sU16(name, 4096, g.pair_value[i], 4095);
      break;
    }
  }
  size_t nl = strlenU16(name);
  while (nl && name[nl - 1] < 32) name[--nl] = 0;
  if (nl == 0) {
    if (g.verbose) msg(u"%sorvparam(1c): No Profile used.\n", g.prefix);
  } else {
    FILE* f = openProfile(name);
    if (!f) {
      ORV_UTF16 text[4200];
      u_format(text, 4200, u"%sorvparam(2): fopenU(\"%s\",\"r\")", g.prefix, name);
      msg_errno(text);
      if (g.verbose) msg(u"%sNo Profile used.\n", g.prefix);
    } else {
      strncpy_sU16(v_PROFILE_IN_EFFECT, 400, name, 399);
      PfReader r{Utf8In{f}, name};
      while (g.illegal_bytes <= kIllegalMax && r.read_line()) {
      }
      fclose(f);
    }
  }
  if (!v_ORVSYSTEMNAME[0] && g.verbose && !g.sysname_unused)
    msg(u"%sorvparam: ORVSYSTEMNAME neither in Profile nor in Commandline\n", g.prefix);
  u_format(v_n_PF_FILE, 16, u"%5.5d", g.pf_lines);
}

// DIR_PROFILE is resolved at layer 3 before "DEFAULT.PFL" is read. That
// resolution resolves the parameters it refers to as well; they are put back
// afterwards so that values of "DEFAULT.PFL" still reach the layers above.
static void default_pfl_path(ORV_UTF16* path, size_t cap) {
  struct Saved {
    const ORV_UTF16 *c33, *c34, *value;
    uint8_t r34;
  };
  std::vector<Saved> saved(static_cast<size_t>(g.count));
  for (int i = 0; i < g.count; i++)
    saved[i] = {g.table[i].c33, g.table[i].c34, g.table[i].value, g.table[i].resolved34};
  path[0] = 0;
  ProfileEntry* d = find(u"DIR_PROFILE");
  if (d) {
    expand_sysnr(d, 33);
    expand_refs(d, 33, 1, false);
    compute_default(d, 34, 1);
    u_format(path, cap, u"%s/DEFAULT.PFL", d->c34 ? d->c34 : u"");
  }
  for (int i = 0; i < g.count; i++) {
    g.table[i].c33 = saved[i].c33, g.table[i].c34 = saved[i].c34;
    g.table[i].value = saved[i].value, g.table[i].resolved34 = saved[i].r34;
  }
}

void orvparam_read_default_pfl() {
  ORV_UTF16 path[4200];
  default_pfl_path(path, 4200);
  FILE* f = path[0] ? openProfile(path) : nullptr;
  g.default_params = 0;
  if (f) {
    strncpy_sU16(v_PROFILE_DEFAULT, 400, path, 399);
    Utf8In in{f};
    static ORV_UTF16 line[kPflLine];
    bool end = false;
    while (!end) {
      size_t n = 0;
      for (;;) {
        int c = in.get();
        if (c < 0) {
          end = true;
          break;
        }
        if (c == u'\r' || c == u'\n') break;
        line[n++] = static_cast<ORV_UTF16>(c);
        if (n == kPflLine - 1) break;  // a longer line goes on as the next line
      }
      line[n] = 0;
      if (n == 0 || line[0] == u'#') continue;
      ORV_UTF16* eq = line;
      while (*eq && *eq != u'=') eq++;
      if (!*eq) continue;
      ORV_UTF16* p = line;
      while (*p == u' ' || *p == u'\t' || *p == u'=') p++;
      ORV_UTF16* ne = p;
      while (*ne && *ne != u' ' && *ne != u'\t' && *ne != u'=') ne++;
      if (ne == p) continue;
      ORV_UTF16* v = eq + 1;
      while (*v == u' ' || *v == u'\t') v++;
      size_t vl = strlenU16(v);
      while (vl && (v[vl - 1] == u' ' || v[vl - 1] == u'\t')) vl--;
      ORV_UTF16* name = pool_copy(p, static_cast<size_t>(ne - p));
      ORV_UTF16* value = pool_copy(v, vl);
      if (!name || !value) continue;
      ProfileEntry* e = find(name);
      if (!e) {
        e = add_entry(name, 1);
        if (!e) continue;
      }
      orvparam_set(e, value, 21);
      g.default_params++;
    }
    fclose(f);
  }
  u_format(v_n_DEFAULT, 16, u"%5.5d", g.default_params);
}

void orvparam_expand_layer(int column, int computed_column) {
  for (int i = 0; i < g.count; i++) expand_sysnr(&g.table[i], column);
  for (int i = 0; i < g.count; i++) expand_refs(&g.table[i], column, 1, false);
  for (int i = 0; i < g.count; i++) expand_refs(&g.table[i], column, 1, true);
  if (computed_column == 24 || computed_column == 34) {
    for (int i = 0; i < g.count; i++) {
      ProfileEntry* e = &g.table[i];
      if (!(computed_column == 34 ? e->resolved34 : e->resolved24)) compute_default(e, computed_column, 1);
    }
  }
}

void orvparam_check_not_in_default(const ORV_UTF16* name) {
  ProfileEntry* e = find(name);
  if (e && e->c11 && e->c21 && !u_eq(e->c11, e->c21))
    msg(u"%sorvparam: \"%s\": must not be in \"%s\"\n", g.prefix, name, v_PROFILE_DEFAULT);
}

void orvparam_check() {
  const ORV_UTF16* name = u"ORVSYSTEMNAME";
  ProfileEntry* e = find(name);
  if (g.sysname_unused) {
    // The program has said it uses none: nothing to complain about.
  } else if (!e) {
    msg(u"%sorvparam: parameter \"%s\" not found.\n", g.prefix, name);
  } else if (!e->c34 || !e->c34[0]) {
    msg(u"%sorvparam: parameter \"%s\" empty.\n", g.prefix, name);
  } else {
    const ORV_UTF16* cols[] = {e->c33, e->c32, e->c31, e->c21, e->c11};
    for (const ORV_UTF16* c : cols)
      if (c && !u_eq(c, e->c34)) msg(u"%sorvparam: \"%s\": \"%s\" <--> \"%s\"\n", g.prefix, name, c, e->c34);
  }
  orvparam_check_not_in_default(u"DIR_PROFILE");
}

int GetDsSpec(const ORV_UTF16* dir, const ORV_UTF16* file, const ORV_UTF16* platform, ORV_UTF16* dst,
              size_t dst_units) {
  if (!dir || !file || !dst || dst_units == 0) return -1;
  ORV_UTF16 sep = separator_of(platform ? platform : platform_value());
  if (!sep) return -1;
  size_t dl = strlenU16(dir), fl = strlenU16(file);
  size_t need = dl + fl + ((dl && fl) ? 1 : 0);
  ORV_UTF16 sep_text[2] = {sep, 0};
  u_format(dst, dst_units, u"%s%s%s", dir, (dl && fl) ? sep_text : u"", file);
  return need + 1 > dst_units ? -1 : 0;
}
