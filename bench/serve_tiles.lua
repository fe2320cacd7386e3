-- Tiles for wrk, in one of two ways:
--   wrk ... -s serve_tiles.lua URL -- ID WIDTH HEIGHT
--     random 512 x 512 JPEG tiles of one picture, anywhere in it (so that no
--     two requests are likely the same);
--   wrk ... -s serve_tiles.lua URL -- list PREFIX FILE
--     PREFIX and each line of FILE in turn, over and over (every thread
--     from its own place in the list).
local id, width, height
local prefix, paths, next = nil, {}, 1

function init(args)
  math.randomseed(os.time() + (tonumber(tostring({}):match("0x(%x+)"), 16) or 0))
  if args[1] == "list" then
    prefix = args[2]
    for line in io.lines(args[3]) do paths[#paths + 1] = line end
    next = math.random(1, #paths)
  else
    id, width, height = args[1], tonumber(args[2]), tonumber(args[3])
  end
end

function request()
  if prefix then
    local path = paths[next]
    next = next % #paths + 1
    return wrk.format("GET", prefix .. path)
  end
  local x, y = math.random(0, width - 512), math.random(0, height - 512)
  return wrk.format("GET", string.format("/iiif/3/%s/%d,%d,512,512/max/0/default.jpg", id, x, y))
end

function done(summary, latency, requests)
  io.write(string.format("tiles/s %.0f  median %.2f ms  p99 %.2f ms  errors %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, summary.errors.status + summary.errors.connect +
    summary.errors.read + summary.errors.write + summary.errors.timeout))
end
