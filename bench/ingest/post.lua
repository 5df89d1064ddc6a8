-- wrk script: POSTs a JSON crash report of about BODY_SIZE bytes to
-- POST_PATH; every request has its own uuid and timestamp, and the top
-- frame of the crashed thread cycles through 100 function names (100
-- fingerprints). Reports of 2 KiB and more have several threads (4, and 8
-- from 8 KiB) whose frames fill the size; smaller ones are one thread of
-- one frame. CLOSE=1 asks for a new connection per request.
local size = tonumber(os.getenv("BODY_SIZE") or "4096")
local path = os.getenv("POST_PATH") or "/post"
local next_thread = 1

function setup(thread)
	thread:set("tid", next_thread)
	next_thread = next_thread + 1
end

local head, tail
local n = 0

local function frame(t, i)
	return string.format(
	    '{"funcName":"app::module_%d::function_%d_%d","library":"libapp.so",' ..
	    '"sourceCode":"src/module_%d.cc","line":%d}', i % 7, t, i, i % 7, i * 13)
end

function init(args)
	tid = tid or 0
	local threads = size >= 8192 and 8 or (size >= 2048 and 4 or 1)
	local stacks = {}
	for t = 1, threads do stacks[t] = {} end
	-- Frames round-robin over the threads until the body reaches its size
	-- (about 330 bytes of fixed text around them).
	local total, t, i = 330, 1, 1
	while size >= 2048 and total < size do
		local f = frame(t, i)
		stacks[t][#stacks[t] + 1] = f
		total = total + #f + 1
		t = t % threads + 1
		if t == 1 then i = i + 1 end
	end
	local parts = {}
	for k = 1, threads do
		local s = table.concat(stacks[k], ",")
		if k == 1 then
			parts[k] = (s ~= "" and "," .. s or "") .. "]}"
		else
			parts[k] = string.format('"%d":{"name":"worker-%d","stack":[%s]}',
			    k, k, s ~= "" and s or '{"funcName":"idle"}')
		end
	end
	tail = parts[1]
	for k = 2, threads do tail = tail .. "," .. parts[k] end
	tail = tail .. '},"classifiers":["segv"],"attributes":{"hostname":"bench-host"}}'
	wrk.method = "POST"
	wrk.headers["Content-Type"] = "application/json"
	if os.getenv("CLOSE") == "1" then
		wrk.headers["Connection"] = "close"
	end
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
