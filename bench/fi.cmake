lk_bench(fi LIBS lk_fi)
