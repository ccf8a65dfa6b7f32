lk_bench(bckrelease LIBS lk_enqueue)
