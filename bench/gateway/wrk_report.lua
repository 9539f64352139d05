-- wrk's figures as one key=value line for run.sh; latencies in microseconds.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("rps=%.0f p50_us=%.0f p99_us=%.0f requests=%d bytes=%d errors=%d non2xx=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.requests, summary.bytes, e.connect + e.read + e.write + e.timeout, e.status))
end
