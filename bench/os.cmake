lk_bench(os LIBS lk_runtime)
