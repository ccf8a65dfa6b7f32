# A whole listing on the standalone server alone and beside 100 clients
# flooding verifications, and a lock pair's wait beside them
# (bench_srvflood); the server program is started from the build tree, an
# older one from LKTABSRV_OLD.
lk_bench(srvflood LIBS lk_enqueue)
target_compile_definitions(bench_srvflood PRIVATE LK_SRV_PATH="$<TARGET_FILE:lktabsrv>")
add_dependencies(bench_srvflood lktabsrv)
