# Several processes on one table beside fcntl record locks, per placement
# (bench_procs; a program of its own, not a Google Benchmark).
lk_bench(procs LIBS lk_enqueue)
