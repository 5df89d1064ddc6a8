-- wrk script: POSTs a JSON crash report of about BODY_SIZE bytes to
-- POST_PATH; every request has its own uuid and timestamp, and the top
-- frame cycles through 100 function names (100 fingerprints).
local size = tonumber(os.getenv("BODY_SIZE") or "4096")
local path = os.getenv("POST_PATH") or "/post"
local next_thread = 1

function setup(thread)
	thread:set("tid", next_thread)
	next_thread = next_thread + 1
end

local head, tail
local n = 0

function init(args)
	tid = tid or 0
	local frames = {}
	-- Small bodies get one more frame; 2 KiB and more get forty.
	for i = 1, size >= 2048 and 40 or 1 do
		frames[#frames + 1] = string.format(
		    '{"funcName":"app::module_%d::function_%d","library":"libapp.so","line":%d}',
		    i % 7, i, i * 13)
	end
	tail = ',' .. table.concat(frames, ",") ..
	    ']}},"classifiers":["segv"],"attributes":{"hostname":"bench-host"}'
	local fixed = 290 + #tail
	local pad = size - fixed
	if pad > 0 then
		tail = tail .. ',"annotations":{"log":"' .. string.rep("x", pad) .. '"}'
	end
	tail = tail .. "}"
	wrk.method = "POST"
	wrk.headers["Content-Type"] = "application/json"
end

function request()
	n = n + 1
	local body = string.format(
	    '{"uuid":"%08x-0000-4000-8000-%012x","timestamp":%d,"lang":"c",' ..
	    '"langVersion":"11","agent":"bench","agentVersion":"1","mainThread":"1",' ..
	    '"threads":{"1":{"name":"main","stack":[{"funcName":"crash_site_%d"}',
	    tid, n, 1700000000 + n, n % 100) .. tail
	return wrk.format(nil, path, nil, body)
end
