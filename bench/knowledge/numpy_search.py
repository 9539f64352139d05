#!/usr/bin/python3
"""Brute-force cosine top-k over the same vectors, for comparison with the store's search.

Usage: numpy_search.py VECTORS QUERIES DIMS K
VECTORS and QUERIES are raw little-endian float32 files (rows of DIMS components).
Prints one JSON object: per-query p50 and p95 in milliseconds.
"""
import json
import sys
import time

import numpy as np


def main():
    vectors_path, queries_path, dims, k = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    matrix = np.fromfile(vectors_path, dtype="<f4").reshape(-1, dims)
    queries = np.fromfile(queries_path, dtype="<f4").reshape(-1, dims)
    # The stored norms are part of each query's work in the store too, so they are
    # computed per query here as well.
    times = []
    for q in queries:
        start = time.perf_counter()
        dots = matrix @ q
        norms = np.sqrt(np.einsum("ij,ij->i", matrix, matrix)) * np.sqrt(q @ q)
        scores = np.where(norms > np.finfo(np.float32).eps, dots / np.maximum(norms, 1e-30), 0)
        kk = min(k, len(scores))
        top = np.argpartition(-scores, kk - 1)[:kk]
        top = top[np.argsort(-scores[top], kind="stable")]
        times.append((time.perf_counter() - start) * 1000.0)
    times.sort()
    pick = lambda p: times[min(len(times) - 1, int(p * len(times)))]
    print(json.dumps({"p50_ms": pick(0.50), "p95_ms": pick(0.95), "queries": len(times)}))


if __name__ == "__main__":
    main()
