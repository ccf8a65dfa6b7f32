// The built-in defaults of the profile: one row per parameter with its default
// as written, the value buffers that start-up fills, and the computed-path
// table that turns "(Default)" into a directory and a file name.
//
// Paths join with '/': defaults that name a directory or a share path use '/'
// as separator.
#include <algorithm>
#include <vector>

#include "diag/param_int.h"

namespace orvparam {

// Marker text for the other profile files, declared in param_int.h; no code in this file reads it.
const ORV_UTF16 kNotIn[] = u"(not_in_orvparam)";

// Each v_ buffer is the default text of the g_defaults row that points at it, so writing into the
// buffer changes what that row yields without touching the table. As static arrays they start as
// empty texts. The sizes are the capacities their writers pass, such as 600 and 800 units in
// computed_startup_values and 200 for ORVSYSTEMNAME in PfReader::store.
ORV_UTF16 v_ORVLOCALHOSTFULL[256];
ORV_UTF16 v_ORVLOCALHOST[500];
ORV_UTF16 v_ZEVURUROZOZE[256];
// computed_startup_values writes "//<ORVLOCALHOST>/orvloc/" here and converts it with
// NtUncToLocalPath; LOCALHOSTSIDPATH gets a copy of it unless ORVPARAMMSID was seen.
ORV_UTF16 v_LOCALHOSTPATH[600];
ORV_UTF16 v_LOCALHOSTSIDPATH[800];
// Written only when ORVGLOBALHOST's column 32 equals ORVLOCALHOST's column 31, ignoring case.
// Otherwise it stays empty and DIR_INSTALL starts directly with the system name, giving for
// example "ABC/SYS".
ORV_UTF16 v_GLOBALHOSTPATH[800];
ORV_UTF16 v_ORVARGV[4096];
// Unlike the other buffers it starts as "0", and reset_defaults writes "0" back rather than
// emptying it, so ORVARGC reads as a number before any arguments are counted.
ORV_UTF16 v_ORVARGC[16] = u"0";
// PfReader::store copies the first ORVSYSTEMNAME of the instance profile here, at most 199 units;
// orvparam_read_profile warns when it is still empty after reading.
ORV_UTF16 v_ORVSYSTEMNAME[200];
ORV_UTF16 v_PHYS_MEMSIZE[32];
// Set from the leading digits of PHYS_MEMSIZE column 31 times 1048576: "512" gives 536870912, and
// a missing or non-numeric value gives 0.
ORV_UTF16 v_heap_area_total[32];
ORV_UTF16 v_j2ee_phys_memsize[32];
ORV_UTF16 v_j2ee_cpu_count[32];
// Filled, like the roll and paging buffers below, by NtMemParamRule from the physical memory size
// and PHYS_MEMSIZE.
ORV_UTF16 v_em_initial_size[32];
ORV_UTF16 v_em_global_area[32];
ORV_UTF16 v_roll_shm[32];
ORV_UTF16 v_roll_maxfs[32];
ORV_UTF16 v_pg_shm[32];
ORV_UTF16 v_pg_maxfs[32];
// Gets the reference text "$(jstartup/icm_properties)$(FILE_SEP)$(jstartup/j2ee_properties)" when
// INSTANCE_NAME starts with J or j. "$(FILE_SEP)$(jstartup/sdm_properties)" is appended for names
// starting with JC or DCENTRAL in any case. The references are expanded later like those of any
// other value.
ORV_UTF16 v_instance_properties[200];
ORV_UTF16 v_CALLS[16];
ORV_UTF16 v_CALL_LAST_NAME[499];
ORV_UTF16 v_MALLOCS[32];
// Counts as five zero-padded digits ("%5.5d"): 42 lines give "00042".
ORV_UTF16 v_n_DEFAULT[16];
ORV_UTF16 v_n_PF_FILE[16];
// Path of the profile actually opened, cut to 399 units; it stays empty when none was opened, as
// PROFILE_DEFAULT does for DEFAULT.PFL.
ORV_UTF16 v_PROFILE_IN_EFFECT[400];
ORV_UTF16 v_PROFILE_DEFAULT[400];

// In a fixed order, not sorted: completion copies and sorts them.
ProfileDefault g_defaults[] = {
    // The profile itself and the host.
    {u"__ORVPROFILE_n_DEFAULT", v_n_DEFAULT},
    {u"__ORVPROFILE_n_PF_FILE", v_n_PF_FILE},
    {u"__ORVPROFILE_C", u"orvparam 7.00 lktabnat"},
    {u"__ORVPROFILE_CALLS", v_CALLS},
    {u"__ORVPROFILE_CALL_LAST_NAME", v_CALL_LAST_NAME},
    {u"__ORVPROFILE_MALLOCS", v_MALLOCS},
    {u"ORVon", u"ORVonNT "},
    {u"ORVUC2_ID1", u"ORV universal character with wide range"},
    {u"ORVUC2_ID2", u"ORV universal character == wchar_t"},
    {u"ORVUC2_ID3", u"ORV universal character == UTF-16"},
    {u"ORVUC2_ID4", u"wchar_t uses Unicode"},
    {u"ORVUC2_ID5", u"wchar_t has 2 bytes"},
    {u"ORVPROFILE_IN_EFFECT", v_PROFILE_IN_EFFECT},
    {u"ORVPROFILE", u""},
    {u"__ORVPROFILE_DEFAULT", v_PROFILE_DEFAULT},
    {u"ORVSYSTEM", u"$$"},
    {u"orvsystem", u"$$"},
    {u"ORVSYSTEMNAME", v_ORVSYSTEMNAME},
    {u"ORVDBHOST", u""},
    {u"ORVMSHOST", u"$(ORVDBHOST)"},
    {u"ORVDIAHOST", u"$(ORVDBHOST)"},
    {u"INSTANCE_SRVTYPE", u"D"},
    {u"INSTANCE_NAME", u"$(INSTANCE_SRVTYPE)$$"},
    {u"EXETYPE", u"run"},
    {u"PHYS_MEMSIZE", v_PHYS_MEMSIZE},
    {u"ORVLOCALHOSTFULL", v_ORVLOCALHOSTFULL},
    {u"ORVLOCALHOST", v_ORVLOCALHOST},
    {u"ORVGLOBALHOST", u"$(ORVLOCALHOST)"},
    {u"ZEVURUROZOZE", u"$(ORVGLOBALHOST)"},
    {u"LOCALHOSTPATH", v_LOCALHOSTPATH},
    {u"LOCALHOSTSIDPATH", v_LOCALHOSTSIDPATH},
    {u"GLOBALHOSTPATH", v_GLOBALHOSTPATH},
    {u"ORVARGC", v_ORVARGC},
    {u"ORVARGV", v_ORVARGV},
    {u"GetDsCtrl", u""},
    {u"FT_DAT", u".DAT"},
    {u"FT_LOG", u".LOG"},
    {u"DIR_SEP", u"/"},
    {u"FILE_SEP", u";"},
    // The directory scheme.
    {u"DIR_INSTALL", u"$(GLOBALHOSTPATH)$(ORVSYSTEMNAME)/SYS"},
    {u"DIR_INSTANCE", u"$(LOCALHOSTSIDPATH)$(ORVSYSTEMNAME)/$(INSTANCE_NAME)"},
    {u"DIR_EXE_ROOT", u"(Default)"},
    {u"__1_DIR_EXE_ROOT", u"$(DIR_INSTALL)"},
    {u"__2_DIR_EXE_ROOT", u"exe"},
    {u"DIR_GEN_ROOT", u"(Default)"},
    {u"__1_DIR_GEN_ROOT", u"$(DIR_INSTALL)"},
    {u"__2_DIR_GEN_ROOT", u"gen"},
    {u"DIR_SOURCE", u"(Default)"},
    {u"__1_DIR_SOURCE", u"$(DIR_INSTALL)"},
    {u"__2_DIR_SOURCE", u"src"},
    {u"DIR_EXECUTABLE", u"$(DIR_INSTANCE)/exe"},
    {u"__1_DIR_EXECUTABLE", u"$(DIR_INSTANCE)"},
    {u"__2_DIR_EXECUTABLE", u"exe"},
    {u"DIR_CT_RUN", u"$(DIR_EXE_ROOT)/run"},
    {u"DIR_SETUPS", u"(Default)"},
    {u"__1_DIR_SETUPS", u"$(DIR_INSTALL)"},
    {u"__2_DIR_SETUPS", u"profile"},
    {u"DIR_HOME", u"(Default)"},
    {u"__1_DIR_HOME", u"$(DIR_INSTANCE)"},
    {u"__2_DIR_HOME", u"work"},
    {u"DIR_BINARY", u"(Default)"},
    {u"__1_DIR_BINARY", u"$(DIR_EXECUTABLE)"},
    {u"__2_DIR_BINARY", u""},
    {u"DIR_LIBRARY", u"(Default)"},
    {u"__1_DIR_LIBRARY", u"$(DIR_EXECUTABLE)"},
    {u"__2_DIR_LIBRARY", u""},
    {u"DIR_AUDIT", u"(Default)"},
    {u"__1_DIR_AUDIT", u"$(DIR_INSTANCE)"},
    {u"__2_DIR_AUDIT", u"log"},
    {u"DIR_LOGGING", u"(Default)"},
    {u"__1_DIR_LOGGING", u"$(DIR_INSTANCE)"},
    {u"__2_DIR_LOGGING", u"log"},
    {u"DIR_GLOBAL", u"(Default)"},
    {u"__1_DIR_GLOBAL", u"$(DIR_INSTALL)"},
    {u"__2_DIR_GLOBAL", u"global"},
    {u"DIR_PROFILE", u"(Default)"},
    {u"__1_DIR_PROFILE", u"$(DIR_INSTALL)"},
    {u"__2_DIR_PROFILE", u"profile"},
    {u"DIR_SDM_HOME", u"(Default)"},
    {u"__1_DIR_SDM_HOME", u"$(DIR_INSTANCE)"},
    {u"__2_DIR_SDM_HOME", u""},
    {u"DIR_CT_LOGGING", u"(Default)"},
    {u"__1_DIR_CT_LOGGING", u"$(DIR_LOGGING)"},
    {u"__2_DIR_CT_LOGGING", u""},
    {u"DIR_PROTOKOLLS", u"(Default)"},
    {u"__1_DIR_PROTOKOLLS", u"$(DIR_INSTANCE)"},
    {u"__2_DIR_PROTOKOLLS", u"log"},
    {u"DIR_DATA", u"(Default)"},
    {u"__1_DIR_DATA", u"$(DIR_INSTANCE)"},
    {u"__2_DIR_DATA", u"data"},
    {u"DIR_ICMAN_ROOT", u"(Default)"},
    {u"__1_DIR_ICMAN_ROOT", u"$(DIR_INSTANCE)"},
    {u"__2_DIR_ICMAN_ROOT", u""},
    {u"DIR_ATRA", u"(Default)"},
    {u"__1_DIR_ATRA", u"$(DIR_DATA)"},
    {u"__2_DIR_ATRA", u""},
    {u"DIR_SORTTMP", u"(Default)"},
    {u"__1_DIR_SORTTMP", u"$(DIR_DATA)"},
    {u"__2_DIR_SORTTMP", u""},
    {u"DIR_EXTRACT", u"(Default)"},
    {u"__1_DIR_EXTRACT", u"$(DIR_DATA)"},
    {u"__2_DIR_EXTRACT", u""},
    {u"DIR_PAGING", u"(Default)"},
    {u"__1_DIR_PAGING", u"$(DIR_DATA)"},
    {u"__2_DIR_PAGING", u""},
    {u"DIR_ROLL", u"(Default)"},
    {u"__1_DIR_ROLL", u"$(DIR_DATA)"},
    {u"__2_DIR_ROLL", u""},
    {u"DIR_RSYN", u"(Default)"},
    {u"__1_DIR_RSYN", u"$(DIR_EXECUTABLE)"},
    {u"__2_DIR_RSYN", u""},
    {u"DIR_DBMS", u"(Default)"},
    {u"__1_DIR_DBMS", u"$(DIR_INSTALL)"},
    {u"__2_DIR_DBMS", u"dbms"},
    {u"DIR_ORVUSERS", u"(Default)"},
    {u"__1_DIR_ORVUSERS", u"$(DIR_INSTALL)"},
    {u"__2_DIR_ORVUSERS", u"users"},
    {u"DIR_GRAPH_EXE", u"(Default)"},
    {u"__1_DIR_GRAPH_EXE", u"$(DIR_INSTANCE)"},
    {u"DIR_GRAPH_LIB", u"(Default)"},
    {u"__1_DIR_GRAPH_LIB", u"$(DIR_INSTANCE)"},
    // File names of the computed paths.
    {u"FN_ENQBCK", u"ENQBCK$(FT_DAT)"},
    {u"FN_ENQRPT", u"ENQLIS$(FT_DAT)"},
    {u"FN_ENQSTAT", u"ENQSTAT$(FT_DAT)"},
    {u"FN_ENQLOG", u"ENQLOG++$(FT_DAT)"},
    {u"FN_ENQRPVAL", u"ENQRPVAL$(FT_DAT)"},
    {u"FN_SLOG", u"SLOG$$$(FT_LOG)"},
    {u"FN_SLSNDPID", u"rslgspid$(FT_DAT)"},
    {u"FN_TRACEN", u"TRACE$$$(FT_DAT)"},
    {u"FN_SCSASHM", u"SCSA"},
    // Work processes, instance and start-up values.
    {u"rdisp/TRACE", u"1"},
    {u"rdisp/TRACE_COMPS", u""},
    {u"rdisp/myname", u"$(ORVLOCALHOST)_$(ORVSYSTEMNAME)_$$"},
    {u"rdisp/enqname", u""},
    {u"rdisp/wp_no_dia", u"2"},
    {u"rdisp/wp_no_btc", u"1"},
    {u"rdisp/wp_no_vb", u"1"},
    {u"rdisp/wp_no_enq", u"0"},
    {u"rdisp/wp_no_spo", u"1"},
    {u"rdisp/bufrefmode", u""},
    {u"rdisp/enq_serv_reset", u"1"},
    {u"rdisp/ROLL_SHM", v_roll_shm},
    {u"rdisp/ROLL_MAXFS", v_roll_maxfs},
    {u"rdisp/PG_SHM", v_pg_shm},
    {u"rdisp/PG_MAXFS", v_pg_maxfs},
    {u"WP_ID", u""},
    {u"em/initial_size_MB", v_em_initial_size},
    {u"em/global_area_MB", v_em_global_area},
    {u"tovu/heap_area_total", v_heap_area_total},
    {u"j2ee/phys_memsize", v_j2ee_phys_memsize},
    {u"j2ee/cpu_count", v_j2ee_cpu_count},
    {u"j2ee/instance_id", u""},
    {u"j2ee/ms/host", u""},
    {u"j2ee/ms/port", u""},
    {u"j2ee/enq/host", u""},
    {u"j2ee/enq/port", u""},
    {u"jstartup/instance_properties", v_instance_properties},
    {u"jstartup/icm_properties", u""},
    {u"jstartup/j2ee_properties", u""},
    {u"jstartup/sdm_properties", u""},
    // The enqueue service.
    {u"enque/process_location", u"OPTIMIZE"},
    {u"ENHA_Identifier", u"none"},
    {u"enque/table_size", u"4096"},
    {u"enque/fast_table", u"TRUE"},
    {u"enque/deque_wait_answer", u"FALSE"},
    {u"enque/backup_file", u"(Default)"},
    {u"enque/report_file", u"(Default)"},
    {u"enque/statistics_file", u"(Default)"},
    {u"enque/log_file", u"(Default)"},
    {u"enque/repl_val_file", u"(Default)"},
    {u"enque/logging", u"FALSE"},
    {u"enque/delay_max", u"5"},
    {u"enque/disable_replication", u"2"},
    {u"enque/replication_failed_cmd", u""},
    {u"enque/replication_dll", u""},
    {u"enque/serverhost", u""},
    {u"enque/serverinst", u"$(ORVSYSTEM)"},
    {u"enque/encni/hostname", u"$(enque/serverhost)"},
    {u"enque/encni/port", u"orvdp$(enque/serverinst)"},
    // Runtime services.
    {u"install/umask", u"007"},
    {u"scsa/shm/size", u"4096"},
    {u"scsa/shm/file", u"(Default)"},
    {u"rslg/max_diskspace/local", u"1000000"},
    {u"rslg/local/file", u"(Default)"},
    {u"rslg/send_daemon/pid_file", u"(Default)"},
    {u"rstr/filename", u"(Default)"},
    {u"ipc/sem_pr_count", u"78"},
    {u"ipc/sem_vr_count", u"19"},
    {u"ipc/sem_gl_count", u"5"},
    {u"ipc/sem_mon_rec", u"100"},
    {u"ipc/sem_mon_level", u"0"},
    {nullptr, nullptr},
};
// Minus one for the closing {nullptr, nullptr} row, which loops bounded by this count never visit.
// compute_default replaces rows holding "(Default)" through g_path_rows, reading the __1_ and __2_
// rows as the directory and file parts. "$$" anywhere becomes the two-digit system number.
const size_t g_default_count = sizeof(g_defaults) / sizeof(g_defaults[0]) - 1;

// Sorted by parameter name at its first use.
ProfilePathRow g_path_rows[] = {
    {u"DIR_EXE_ROOT", u"__1_DIR_EXE_ROOT", u"__2_DIR_EXE_ROOT", u" "},
    {u"DIR_GEN_ROOT", u"__1_DIR_GEN_ROOT", u"__2_DIR_GEN_ROOT", u" "},
    {u"DIR_SOURCE", u"__1_DIR_SOURCE", u"__2_DIR_SOURCE", u" "},
    {u"DIR_EXECUTABLE", u"__1_DIR_EXECUTABLE", u"__2_DIR_EXECUTABLE", u" "},
    {u"DIR_SETUPS", u"__1_DIR_SETUPS", u"__2_DIR_SETUPS", u" "},
    {u"DIR_HOME", u"__1_DIR_HOME", u"__2_DIR_HOME", u" "},
    {u"DIR_BINARY", u"__1_DIR_BINARY", u"__2_DIR_BINARY", u" "},
    {u"DIR_LIBRARY", u"__1_DIR_LIBRARY", u"__2_DIR_LIBRARY", u" "},
    {u"DIR_AUDIT", u"__1_DIR_AUDIT", u"__2_DIR_AUDIT", u" "},
    {u"DIR_LOGGING", u"__1_DIR_LOGGING", u"__2_DIR_LOGGING", u" "},
    {u"DIR_GLOBAL", u"__1_DIR_GLOBAL", u"__2_DIR_GLOBAL", u" "},
    {u"DIR_PROFILE", u"__1_DIR_PROFILE", u"__2_DIR_PROFILE", u" "},
    {u"DIR_SDM_HOME", u"__1_DIR_SDM_HOME", u"__2_DIR_SDM_HOME", u" "},
    {u"DIR_CT_LOGGING", u"__1_DIR_CT_LOGGING", u"__2_DIR_CT_LOGGING", u" "},
    {u"DIR_PROTOKOLLS", u"__1_DIR_PROTOKOLLS", u"__2_DIR_PROTOKOLLS", u" "},
    {u"DIR_DATA", u"__1_DIR_DATA", u"__2_DIR_DATA", u" "},
    {u"DIR_ICMAN_ROOT", u"__1_DIR_ICMAN_ROOT", u"__2_DIR_ICMAN_ROOT", u" "},
    {u"DIR_ATRA", u"__1_DIR_ATRA", u"__2_DIR_ATRA", u" "},
    {u"DIR_SORTTMP", u"__1_DIR_SORTTMP", u"__2_DIR_SORTTMP", u" "},
    {u"DIR_EXTRACT", u"__1_DIR_EXTRACT", u"__2_DIR_EXTRACT", u" "},
    {u"DIR_PAGING", u"__1_DIR_PAGING", u"__2_DIR_PAGING", u" "},
    {u"DIR_ROLL", u"__1_DIR_ROLL", u"__2_DIR_ROLL", u" "},
    {u"DIR_RSYN", u"__1_DIR_RSYN", u"__2_DIR_RSYN", u" "},
    {u"DIR_DBMS", u"__1_DIR_DBMS", u"__2_DIR_DBMS", u" "},
    {u"DIR_ORVUSERS", u"__1_DIR_ORVUSERS", u"__2_DIR_ORVUSERS", u" "},
    {u"DIR_GRAPH_EXE", u"__1_DIR_GRAPH_EXE", u"__2_DIR_EXECUTABLE", u" "},
    {u"DIR_GRAPH_LIB", u"__1_DIR_GRAPH_LIB", u"__2_DIR_LIBRARY", u" "},
    {u"enque/backup_file", u"DIR_LOGGING", u"FN_ENQBCK", u" "},
    {u"enque/repl_val_file", u"DIR_LOGGING", u"FN_ENQRPVAL", u" "},
    {u"enque/report_file", u"DIR_GLOBAL", u"FN_ENQRPT", u" "},
    {u"enque/statistics_file", u"DIR_DATA", u"FN_ENQSTAT", u" "},
    {u"enque/log_file", u"DIR_HOME", u"FN_ENQLOG", u" "},
    {u"rslg/local/file", u"DIR_LOGGING", u"FN_SLOG", u" "},
    {u"rslg/send_daemon/pid_file", u"DIR_DATA", u"FN_SLSNDPID", u" "},
    {u"rstr/filename", u"DIR_LOGGING", u"FN_TRACEN", u" "},
    {u"scsa/shm/file", u"DIR_DATA", u"FN_SCSASHM", u" "},
};
// There is no closing row here: path_row qsorts the rows by name on first use and binary-searches
// with this count. Worked case: DIR_HOME joins __1_DIR_HOME (DIR_INSTANCE's value) and
// __2_DIR_HOME ("work") with '/' for ORVonUNIX, giving "<instance>/work". An empty part such as
// __2_DIR_BINARY drops the separator, so DIR_BINARY equals DIR_EXECUTABLE. The blank sysnr_flag
// keeps compute_default from appending ORVSYSTEM.
const size_t g_path_row_count = sizeof(g_path_rows) / sizeof(g_path_rows[0]);

namespace {

// The defaults as loaded, kept once something changes a row in place.
// Never destroyed: a thread may still read parameters while exit() on
// another runs the static destructors.
std::vector<const ORV_UTF16*>& initial_defaults() {
  // Built once, on the first call, from the def pointers as they stand then; C++ runs a
  // function-local static's initialiser once even when first calls race. It copies pointers only,
  // so rows pointing at a v_ buffer keep pointing at it, and the buffer's text is not captured.
  static std::vector<const ORV_UTF16*>& v = *new std::vector<const ORV_UTF16*>([] {
    std::vector<const ORV_UTF16*> r;
    for (size_t i = 0; i < g_default_count; i++) r.push_back(g_defaults[i].def);
    return r;
  }());
  return v;
}

}  // namespace

bool set_default(const ORV_UTF16* name, const ORV_UTF16* def) {
  // Takes the snapshot before the first change, so reset_defaults can return to the texts as
  // loaded; calling it after the assignment would capture the changed pointer.
  initial_defaults();
  for (size_t i = 0; i < g_default_count; i++) {
    // Exact, case-sensitive match, so "ORVSYSTEM" and "orvsystem" are separate rows. The first row
    // with that name is changed and the search stops. The pointer is stored, not the text, so def
    // must stay valid while the row is read.
    if (u_eq(g_defaults[i].name, name)) {
      g_defaults[i].def = def;
      return true;
    }
  }
  // An unknown name adds no row.
  return false;
}

void reset_defaults() {
  auto& init = initial_defaults();
  // Index i of the snapshot is row i, since both follow table order and the snapshot holds
  // g_default_count pointers.
  for (size_t i = 0; i < g_default_count; i++) g_defaults[i].def = init[i];
  // Restoring pointers does not restore buffer contents, so every start-up buffer except v_ORVARGC
  // is emptied here.
  ORV_UTF16* bufs[] = {v_ORVLOCALHOSTFULL, v_ORVLOCALHOST, v_ZEVURUROZOZE, v_LOCALHOSTPATH,
                       v_LOCALHOSTSIDPATH, v_GLOBALHOSTPATH, v_ORVARGV, v_ORVSYSTEMNAME,
                       v_PHYS_MEMSIZE, v_heap_area_total, v_j2ee_phys_memsize, v_j2ee_cpu_count,
                       v_em_initial_size, v_em_global_area, v_roll_shm, v_roll_maxfs, v_pg_shm,
                       v_pg_maxfs, v_instance_properties, v_CALLS, v_CALL_LAST_NAME, v_MALLOCS,
                       v_n_DEFAULT, v_n_PF_FILE, v_PROFILE_IN_EFFECT, v_PROFILE_DEFAULT};
  // Only the first unit is cleared; the old text behind it is no longer read as part of the value.
  for (ORV_UTF16* b : bufs) b[0] = 0;
  strcpy_sU16(v_ORVARGC, 16, u"0");
}

}  // namespace orvparam
