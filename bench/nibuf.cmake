lk_bench(nibuf LIBS lk_net)
