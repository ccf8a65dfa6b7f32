lk_bench(sem LIBS lk_runtime)
