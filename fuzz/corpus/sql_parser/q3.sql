select count(*), avg(x), stddev(k) from t where not ("k" = 3) -- c
