# The REMOTESA road against lktabsrv beside plain TCP echo (bench_ensa); the
# server program is started from the build tree.
lk_bench(ensa LIBS lk_enqueue)
target_compile_definitions(bench_ensa PRIVATE LK_SRV_PATH="$<TARGET_FILE:lktabsrv>")
add_dependencies(bench_ensa lktabsrv)
