lk_bench(enqlog LIBS lk_enqueue)
