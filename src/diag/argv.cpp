// The command-line layer of the profile: orvargv takes the argument vector
// once, turns alias settings (name=value) into command-line pairs, keeps the
// other arguments for the caller, reads the environment switches, the host
// names and the transport host, and writes the start-up values of the host
// paths, memory sizes and processor count.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "diag/param_int.h"
#include "os/hostlookup.h"
#include "os/ntport.h"
#include "os/sysinfo.h"
#include "text/u16wrap.h"

namespace orvparam {

namespace {

struct Alias {
  const ORV_UTF16* alias;
  const ORV_UTF16* target;
};

// Searched from the top; the first alias equal to the upper-cased name wins.
const Alias kAliases[] = {
    {u"ORVSYSTEM", u"ORVSYSTEM"},
    {u"ORVSYSTEMNR", u"ORVSYSTEM"},
    {u"SYSNR", u"ORVSYSTEM"},
    {u"NR", u"ORVSYSTEM"},
    {u"ORVSYSTEMNAME", u"ORVSYSTEMNAME"},
    {u"SYSNAME", u"ORVSYSTEMNAME"},
    {u"NAME", u"ORVSYSTEMNAME"},
    {u"ORVDBHOST", u"ORVDBHOST"},
    {u"DBHOST", u"ORVDBHOST"},
    {u"ORVHOST", u"ORVDBHOST"},
    {u"HOST", u"ORVDBHOST"},
    {u"ORVMSHOST", u"ORVMSHOST"},
    {u"MSHOST", u"ORVMSHOST"},
    {u"ORVDIAHOST", u"ORVDIAHOST"},
    // A setting through DIAHOST reaches nothing: no row and no reader knows
    // its target.
    {u"DIAHOST", u"DIAHOST"},
    {u"ORVGLOBALHOST", u"ORVGLOBALHOST"},
    {u"ORVPROFILE", u"ORVPROFILE"},
    {u"PROFILE", u"ORVPROFILE"},
    {u"PF", u"ORVPROFILE"},
    {u"ORVTRACE", u"rdisp/TRACE"},
    {u"TRACE", u"rdisp/TRACE"},
    {u"TR", u"rdisp/TRACE"},
    {u"ORVTRACE_COMPS", u"rdisp/TRACE_COMPS"},
    {u"TRACE_COMPS", u"rdisp/TRACE_COMPS"},
    {u"TR_COMPS", u"rdisp/TRACE_COMPS"},
    {u"ORVEXETYPE", u"EXETYPE"},
    {u"EXETYPE", u"EXETYPE"},
    {u"EXE", u"EXETYPE"},
    {u"WORKPROCESSES", u"rdisp/wp_no_dia"},
    {u"WP", u"rdisp/wp_no_dia"},
    {u"WPDIA", u"rdisp/wp_no_dia"},
    {u"WPBTC", u"rdisp/wp_no_btc"},
    {u"WPVB", u"rdisp/wp_no_vb"},
    {u"WPENQ", u"rdisp/wp_no_enq"},
    {u"WPSPO", u"rdisp/wp_no_spo"},
    {u"INSTANCE", u"INSTANCE_NAME"},
    {u"ICE", u"INSTANCE_NAME"},
    {u"WP_ID", u"WP_ID"},
    {u"RDISP/BUFREFMODE", u"rdisp/bufrefmode"},
    {u"BUFREFMODE", u"rdisp/bufrefmode"},
    {u"BUF", u"rdisp/bufrefmode"},
    {u"J2EE_INSTANCE_ID", u"j2ee/instance_id"},
    {u"J2EE_MSHOST", u"j2ee/ms/host"},
    {u"J2EE_MSPORT", u"j2ee/ms/port"},
    {u"J2EE_ENQHOST", u"j2ee/enq/host"},
    {u"J2EE_ENQPORT", u"j2ee/enq/port"},
};

constexpr size_t kArgMax = 1998;     // units of one argument
constexpr size_t kArgvText = 4089;   // units of ORVARGV in use

int host_name_real(ORV_UTF16* buf, size_t units) { return gethostnameU16(buf, (int)units); }

const Alias* find_alias(const ORV_UTF16* name) {
  for (const Alias& a : kAliases)
    if (u_eq(a.alias, name)) return &a;
  return nullptr;
}

ORV_UTF16* heap_copy(const ORV_UTF16* s) {
  size_t n = strlenU16(s) + 1;
  ORV_UTF16* p = static_cast<ORV_UTF16*>(malloc(n * sizeof(ORV_UTF16)));
  if (p) {
    memcpy(p, s, n * sizeof(ORV_UTF16));
    count_malloc(n * sizeof(ORV_UTF16));
  }
  return p;
}

bool is_delim(ORV_UTF16 c, bool blank) { return c == u'\t' || c == u'=' || (blank && c == u' '); }

// Splits a work copy of the argument: the name is the first token delimited by
// blank, tab or '='; the value the next token delimited by tab or '=' only, so
// a blank belongs to the value. The delimiter after the name is consumed.
bool split_setting(ORV_UTF16* work, ORV_UTF16** name, ORV_UTF16** value) {
  ORV_UTF16* p = work;
  while (*p && is_delim(*p, true)) p++;
  if (!*p) return false;
  *name = p;
  while (*p && !is_delim(*p, true)) p++;
  if (!*p) return false;
  *p++ = 0;
  while (*p && is_delim(*p, false)) p++;
  if (!*p) return false;
  *value = p;
  while (*p && !is_delim(*p, false)) p++;
  *p = 0;
  return true;
}

void append_argv_text(const ORV_UTF16* arg) {
  size_t n = strlenU16(v_ORVARGV);
  bool blank = false;
  for (const ORV_UTF16* s = arg; *s; s++) blank |= *s == u' ';
  ORV_UTF16* d = v_ORVARGV + n;
  if (blank) *d++ = u'"';
  for (const ORV_UTF16* s = arg; *s; s++) *d++ = *s;
  if (blank) *d++ = u'"';
  *d++ = u' ';
  *d = 0;
}

// One argument after the first: an alias setting or an argument kept.
void take_argument(const ORV_UTF16* arg) {
  size_t len = strlenU16(arg);
  if (len >= kArgMax) {
    msg(u"%sorvparam: commandline argument too large\n", g.prefix);
    return;
  }
  ORV_UTF16 work[kArgMax];
  strncpy_sU16(work, kArgMax, arg, kArgMax - 1);
  ORV_UTF16 *name, *value;
  if (!split_setting(work, &name, &value)) return;
  size_t vl = strlenU16(value);
  while (vl && (value[vl - 1] == u' ' || value[vl - 1] == u'\t')) value[--vl] = 0;
  for (ORV_UTF16* s = name; *s; s++)
    if (*s >= u'a' && *s <= u'z') *s -= 32;
  const Alias* a = find_alias(name);
  if (!a) return;
  free(g.kept[--g.kept_count]);  // a setting does not stay in the kept vector
  g.kept[g.kept_count] = nullptr;
  if (strlenU16(v_ORVARGV) + len >= kArgvText) {  // quotes and blank still fit the 4096 units
    msg(u"%sorvparam: too much commandline arguments.\n", g.prefix);
    return;
  }
  append_argv_text(arg);
  g.argv_args++;
  u_format(v_ORVARGC, 16, u"%d", g.argv_args);
  ORV_UTF16* copy = heap_copy(value);
  if (!copy) {
    msg_errno(u"orvparam: malloc for cmdline-parameters");
    return;
  }
  if (g.pairs >= kMaxPairs) {
    msg(u"%sorvparam: too many commandline arguments\n", g.prefix);
    free(copy);
    return;
  }
  g.pair_name[g.pairs] = a->target;
  g.pair_value[g.pairs++] = copy;
  if (u_eq(a->target, u"ORVSYSTEM")) {
    g.sysnr[0] = copy[0];
    g.sysnr[1] = copy[0] ? copy[1] : 0;
    g.sysnr_fixed = true;
  } else if (u_eq(a->target, u"ORVSYSTEMNAME") && !g.sysname_set) {
    strncpy_sU16(v_ORVSYSTEMNAME, 200, copy, 199);
    g.sysname_set = true;
  }
}

void lookup_transport_host() {
  if (getenv("NODNSZEVURUROZOZE")) {
    strcpy_sU16(v_ZEVURUROZOZE, 256, u"$(ORVGLOBALHOST)");
    return;
  }
  ORV_UTF16 found[NT_HOSTNAME_UNITS];
  if (g_seams.transport_lookup(found, u"ZEVURUROZOZE") == 1) {
    strncpy_sU16(v_ZEVURUROZOZE, 256, found, 255);
  } else {
    // Later processes started from this one skip the lookup.
    setenv("NODNSZEVURUROZOZE", "1", 1);
    strcpy_sU16(v_ZEVURUROZOZE, 256, u"$(ORVGLOBALHOST)");
  }
}

}  // namespace

Seams g_seams = {host_name_real, NTGetHostByAddrTimeout, NtPhysMemMB, NtCpuCount};

void read_env_switches() {
  if (getenv("ORVPARAM700")) g.env_700 = true;
  if (getenv("ORVPARAMMSID")) g.env_msid = true;
}

void set_share_defaults() {
  if (g.env_msid) {
    strcpy_sU16(v_GLOBALHOSTPATH, 800, u"//$(ORVGLOBALHOST)/orvmnt$(ORVSYSTEMNAME)/");
    strcpy_sU16(v_LOCALHOSTSIDPATH, 800, u"//$(ORVLOCALHOST)/orvloc$(ORVSYSTEMNAME)_$(ORVSYSTEM)/");
  } else {
    strcpy_sU16(v_GLOBALHOSTPATH, 800, u"//$(ORVGLOBALHOST)/orvmnt/");
    strcpy_sU16(v_LOCALHOSTSIDPATH, 800, u"//$(ORVLOCALHOST)/orvloc/");
  }
}

void apply_overrides() {
  set_default(u"ZEVURUROZOZE", v_ZEVURUROZOZE);
  set_default(u"DIR_EXECUTABLE", u"$(DIR_EXE_ROOT)/$(EXETYPE)");
  set_default(u"DIR_CT_RUN", u"$(DIR_EXE_ROOT)/UC/NTAMD64");
}

void apply_command_line() {
  for (int i = 0; i < g.pairs; i++) {
    bool earlier = false;  // the first pair of a target wins
    for (int k = 0; k < i; k++) earlier |= u_eq(g.pair_name[k], g.pair_name[i]);
    if (earlier) continue;
    ProfileEntry* e = find(g.pair_name[i]);
    if (e) orvparam_set(e, g.pair_value[i], 32);
  }
}

}  // namespace orvparam

using namespace orvparam;

void orvargv(int argc, ORV_UTF16** argv) {
  g.argv_called = true;
  int rc = g_seams.host_name(v_ORVLOCALHOSTFULL, 256);
  if (rc != 0) {
    NtSetQos();  // the socket start; then once more
    rc = g_seams.host_name(v_ORVLOCALHOSTFULL, 256);
  }
  read_env_switches();
  set_share_defaults();
  if (!g.env_700) apply_overrides();
  if (rc != 0) {
    v_ORVLOCALHOSTFULL[0] = 0;
    msg_errno(u"orvparam: gethostname() failed");
  } else {
    size_t i = 0;
    for (; v_ORVLOCALHOSTFULL[i] && v_ORVLOCALHOSTFULL[i] != u'.' && i < 499; i++)
      v_ORVLOCALHOST[i] = v_ORVLOCALHOSTFULL[i];
    v_ORVLOCALHOST[i] = 0;
  }
  if (!g.env_700) {
    u_format(v_LOCALHOSTPATH, 600, u"//%s/orvloc/", v_ORVLOCALHOST);
    NtUncToLocalPath(v_LOCALHOSTPATH);
    strncpy_sU16(v_LOCALHOSTSIDPATH, 800, v_LOCALHOSTPATH, 799);
    lookup_transport_host();
  }
  long mb = g_seams.phys_mem_mb();
  u_format(v_PHYS_MEMSIZE, 32, u"%ld", mb);
  u_format(v_heap_area_total, 32, u"%ld", mb * 1048576L);
  u_format(v_j2ee_phys_memsize, 32, u"%ld", mb);
  u_format(v_j2ee_cpu_count, 32, u"%d", g_seams.cpu_count());

  if (argc < 0) argc = 0;
  g.kept = static_cast<ORV_UTF16**>(calloc(static_cast<size_t>(argc) + 2, sizeof(ORV_UTF16*)));
  if (!g.kept) {
    msg_errno(u"orvparam: malloc for cmdline-parameters");
    return;
  }
  count_malloc((static_cast<size_t>(argc) + 2) * sizeof(ORV_UTF16*));
  const ORV_UTF16* arg0 = (argc > 0 && argv[0]) ? argv[0] : u"";
  g.kept[0] = heap_copy(arg0);
  g.kept_count = 1;
  strncpy_sU16(g.prefix, kPrefixMax + 1, arg0, kPrefixMax);
  size_t pl = strlenU16(g.prefix);
  g.prefix[pl] = u'=', g.prefix[pl + 1] = u'>', g.prefix[pl + 2] = 0;
  for (int i = 1; i < argc; i++) {
    if (!argv[i]) continue;
    g.kept[g.kept_count++] = heap_copy(argv[i]);
    if (!g.kept[g.kept_count - 1]) {
      g.kept_count--;
      continue;
    }
    if (argv[i][0] == 0) continue;
    take_argument(argv[i]);
  }
}

void orvparam_args(int* argc, ORV_UTF16*** argv) {
  if (argc) *argc = g.kept_count;
  if (argv) *argv = g.kept;
}
