lk_bench(ktrace LIBS lk_enqueue)
