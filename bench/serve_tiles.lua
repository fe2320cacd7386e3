-- Random 512 x 512 JPEG tiles of one picture, anywhere in it (so that no two
-- requests are likely the same): wrk ... -s serve_tiles.lua URL -- ID WIDTH HEIGHT
local id, width, height

function init(args)
  id, width, height = args[1], tonumber(args[2]), tonumber(args[3])
  math.randomseed(os.time() + (tonumber(tostring({}):match("0x(%x+)"), 16) or 0))
end

function request()
  local x, y = math.random(0, width - 512), math.random(0, height - 512)
  return wrk.format("GET", string.format("/iiif/3/%s/%d,%d,512,512/max/0/default.jpg", id, x, y))
end

function done(summary, latency, requests)
  io.write(string.format("tiles/s %.0f  median %.1f ms  p99 %.1f ms  errors %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, summary.errors.status + summary.errors.connect +
    summary.errors.read + summary.errors.write + summary.errors.timeout))
end
