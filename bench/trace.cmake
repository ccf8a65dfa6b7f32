lk_bench(trace LIBS lk_runtime)
