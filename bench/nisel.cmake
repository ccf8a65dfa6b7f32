lk_bench(nisel LIBS lk_net)
