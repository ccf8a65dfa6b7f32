lk_bench(ni LIBS lk_net)
