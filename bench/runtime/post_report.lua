-- POSTs the JSON body of $HM_BENCH_BODY_FILE on every request. An answer whose status is
-- not 200, or whose body lacks the text $HM_BENCH_EXPECT, counts as bad. Prints wrk's
-- figures as one key=value line for run.sh; latencies in microseconds.
local f = assert(io.open(os.getenv("HM_BENCH_BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"

local expect = os.getenv("HM_BENCH_EXPECT")
bad = 0

function response(status, headers, body)
  if status ~= 200 or (expect and not string.find(body, expect, 1, true)) then bad = bad + 1 end
end

local threads = {}
function setup(thread) table.insert(threads, thread) end

done = function(summary, latency, requests)
  local e = summary.errors
  local bad_total = 0
  for _, t in ipairs(threads) do bad_total = bad_total + t:get("bad") end
  io.write(string.format("rps=%.0f p50_us=%.0f p99_us=%.0f requests=%d errors=%d non2xx=%d bad=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.requests, e.connect + e.read + e.write + e.timeout, e.status, bad_total))
end
