lk_bench(text LIBS lk_text)
