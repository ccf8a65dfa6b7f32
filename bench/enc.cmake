lk_bench(enc LIBS lk_enqueue)
