// Private state and helpers of the profile module (param.cpp, argv.cpp,
// profile.cpp, param_defaults.cpp). Nothing outside src/diag/param*, argv*,
// profile* and their tests includes this header.
#pragma once
#include <cstdarg>
#include <cstdio>

#include "diag/param.h"
#include "text/text.h"

// A row of the built-in defaults table: the name and the default as written.
// The rows live in writable data so that the overrides table and the start-up
// values can change a default in place (value buffers).
struct ProfileDefault {
  const ORV_UTF16* name;
  const ORV_UTF16* def;
};

// A row of the computed-path table: "(Default)" of the parameter becomes the
// directory parameter's value, the separator and the file parameter's value.
struct ProfilePathRow {
  const ORV_UTF16* name;
  const ORV_UTF16* dir;
  const ORV_UTF16* file;
  const ORV_UTF16* sysnr_flag;  // blank in every row: no system number appended
};

namespace orvparam {

// --- Limits -----------------------------------------------------------------
constexpr size_t kChunkUnits = 8192;   // one pool chunk (units of text)
constexpr int kMaxPairs = 20;          // command-line settings
constexpr int kMaxDepth = 20;          // reference replacements per value
constexpr size_t kPrefixMax = 252;     // units of argument 0 in the message prefix

// --- The built-in defaults ----------------------------------------------------
extern ProfileDefault g_defaults[];
extern const size_t g_default_count;     // rows without the closing row
extern ProfilePathRow g_path_rows[];
extern const size_t g_path_row_count;
extern const ORV_UTF16 kNotIn[];          // "(not_in_orvparam)"

// Value buffers of built-in rows that start-up fills.
extern ORV_UTF16 v_ORVLOCALHOSTFULL[256];
extern ORV_UTF16 v_ORVLOCALHOST[500];
extern ORV_UTF16 v_ZEVURUROZOZE[256];
extern ORV_UTF16 v_LOCALHOSTPATH[600];
extern ORV_UTF16 v_LOCALHOSTSIDPATH[800];
extern ORV_UTF16 v_GLOBALHOSTPATH[800];
extern ORV_UTF16 v_ORVARGV[4096];
extern ORV_UTF16 v_ORVARGC[16];
extern ORV_UTF16 v_ORVSYSTEMNAME[200];
extern ORV_UTF16 v_PHYS_MEMSIZE[32];
extern ORV_UTF16 v_heap_area_total[32];
extern ORV_UTF16 v_j2ee_phys_memsize[32];
extern ORV_UTF16 v_j2ee_cpu_count[32];
extern ORV_UTF16 v_em_initial_size[32];
extern ORV_UTF16 v_em_global_area[32];
extern ORV_UTF16 v_roll_shm[32];
extern ORV_UTF16 v_roll_maxfs[32];
extern ORV_UTF16 v_pg_shm[32];
extern ORV_UTF16 v_pg_maxfs[32];
extern ORV_UTF16 v_instance_properties[200];
extern ORV_UTF16 v_CALLS[16];
extern ORV_UTF16 v_CALL_LAST_NAME[499];
extern ORV_UTF16 v_MALLOCS[32];
extern ORV_UTF16 v_n_DEFAULT[16];
extern ORV_UTF16 v_n_PF_FILE[16];
extern ORV_UTF16 v_PROFILE_IN_EFFECT[400];
extern ORV_UTF16 v_PROFILE_DEFAULT[400];

// Sets the default text of a built-in row by name (overrides table, share-path
// defaults); false when no row has that name.
bool set_default(const ORV_UTF16* name, const ORV_UTF16* def);
// Restores the rows that start-up changes to their texts at load (tests).
void reset_defaults();

// --- Process-global state -------------------------------------------------
struct State {
  bool need_complete = true;
  ProfileEntry* table = nullptr;
  int count = 0;
  int capacity = 0;
  ORV_UTF16 prefix[kPrefixMax + 3] = {};   // argument 0 and "=>"
  ORV_UTF16 sysnr[3] = {u'?', u'?', 0};
  bool sysnr_fixed = false;
  bool sysname_set = false;
  bool argv_called = false;
  bool env_700 = false;      // ORVPARAM700 seen
  bool env_msid = false;     // ORVPARAMMSID seen
  bool verbose = true;
  bool sysname_unused = false;  // the program says it uses no ORVSYSTEMNAME
  ProfileLookupFn lookup = nullptr;
  long reads = 0;
  int pf_lines = 0;          // lines read from the instance profile
  int default_params = 0;    // parameters taken from "DEFAULT.PFL"
  long malloc_bytes = 0;
  int illegal_bytes = 0;
  // command line
  const ORV_UTF16* pair_name[kMaxPairs] = {};
  const ORV_UTF16* pair_value[kMaxPairs] = {};
  int pairs = 0;
  ORV_UTF16** kept = nullptr;
  int kept_count = 0;
  int argv_args = 0;         // settings appended to ORVARGV
  // extra list
  ProfilePair* extra = nullptr;
  int extra_count = 0;
  unsigned char extra_mode = 0;
  // iteration
  int cursor = 0;
  ORV_UTF16 filter[4096] = {};
};
extern State g;

// --- Seams for tests --------------------------------------------------------
// Environment and host queries that the module makes; tests replace them.
struct Seams {
  // gethostname into 16-bit text: 0, or non-zero on failure.
  int (*host_name)(ORV_UTF16* buf, size_t units);
  // The transport-host lookup (os/hostlookup.h): 1 and the short name, or 0.
  int (*transport_lookup)(ORV_UTF16* dst, const ORV_UTF16* name);
  long (*phys_mem_mb)();
  int (*cpu_count)();
};
extern Seams g_seams;
// Drops the table, the pool, the command line and every flag: the state of a
// freshly loaded process (tests only; texts handed out before become invalid).
ORV_API void reset_for_test();

// --- Pool -------------------------------------------------------------------
// Copies a text of n units (plus terminator) into the pool; null when longer
// than a chunk (message 10 written) .
ORV_UTF16* pool_copy(const ORV_UTF16* text, size_t n);
ORV_UTF16* pool_copy(const ORV_UTF16* text);
// Reserves n units (n + 1 with the terminator) in a fresh place of the pool.
ORV_UTF16* pool_alloc(size_t n);
void count_malloc(size_t bytes);

// --- Table ------------------------------------------------------------------
ProfileEntry* find(const ORV_UTF16* name);          // search without counting
ProfileEntry* add_entry(const ORV_UTF16* name, int growth);  // appended and sorted
void sort_table();
const ORV_UTF16** column_ptr(ProfileEntry* e, int column);
bool is_builtin(const ProfileEntry* e);

// --- Command line, files, expansion (argv.cpp, profile.cpp) ------------------
void read_env_switches();
void set_share_defaults();
void apply_overrides();
void apply_command_line();
void computed_startup_values();
void expand_sysnr(ProfileEntry* e, int column);
void expand_refs(ProfileEntry* e, int column, int depth, bool env);
void compute_default(ProfileEntry* e, int column, int depth);
void resolve_entry(ProfileEntry* e, int layer, int depth);
const ORV_UTF16* platform_value();

// --- 16-bit text helpers ----------------------------------------------------
int u_cmp(const ORV_UTF16* a, const ORV_UTF16* b);
int u_ncmp(const ORV_UTF16* a, const ORV_UTF16* b, size_t n);
bool u_eq(const ORV_UTF16* a, const ORV_UTF16* b);
bool u_ieq(const ORV_UTF16* a, const ORV_UTF16* b);
const ORV_UTF16* u_find(const ORV_UTF16* hay, const ORV_UTF16* needle);
// Formats into dst (cap units, cut to fit): %s 16-bit text, %d/%ld int/long,
// %c one unit, %%, with optional width/precision of digits ("%5.5d").
void u_vformat(ORV_UTF16* dst, size_t cap, const ORV_UTF16* fmt, va_list ap);
void u_format(ORV_UTF16* dst, size_t cap, const ORV_UTF16* fmt, ...);

// Writes a message of the module to standard error (16-bit format, UTF-8 out).
void msg(const ORV_UTF16* fmt, ...);
// Writes text, ": ", the text of the current errno and a line feed.
void msg_errno(const ORV_UTF16* text);

}  // namespace orvparam
