lk_bench(locktab LIBS lk_enqueue)
