lk_bench(admin LIBS lk_enqueue)
