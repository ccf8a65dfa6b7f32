# A listing's cost per row on the standalone server beside its local floor
# (bench_srvlist); the server program is started from the build tree, an
# older one from LKTABSRV_OLD.
lk_bench(srvlist LIBS lk_enqueue)
target_compile_definitions(bench_srvlist PRIVATE LK_SRV_PATH="$<TARGET_FILE:lktabsrv>")
add_dependencies(bench_srvlist lktabsrv)
