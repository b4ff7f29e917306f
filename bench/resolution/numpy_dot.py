# The reference for the cosine ranking: numpy's dot product of the same stored vectors with the
# same query, read from the file the benchmark wrote (query first, then the rows).
# Prints "per_second N": query rankings per second.
import sys
import time

import numpy as np

path, rows, dims = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = np.fromfile(path, dtype=np.float32)
query = data[:dims]
stored = data[dims:].reshape(rows, dims)
np.dot(stored, query)
runs, start = 0, time.perf_counter()
while time.perf_counter() - start < 1.0:
    np.dot(stored, query)
    runs += 1
print("per_second", runs / (time.perf_counter() - start))
