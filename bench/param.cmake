lk_bench(param LIBS lk_runtime)
