-- wrk script: POSTs the bytes of the files DUMP_FILE names (paths
-- separated by ":") to POST_PATH, each request the next file in turn;
-- CLOSE=1 asks for a new connection per request.
local bodies = {}
for path in string.gmatch(os.getenv("DUMP_FILE"), "[^:]+") do
	local file = assert(io.open(path, "rb"))
	bodies[#bodies + 1] = file:read("*a")
	file:close()
end
wrk.method = "POST"
wrk.path = os.getenv("POST_PATH") or "/post"
wrk.headers["Content-Type"] = "application/octet-stream"
if os.getenv("CLOSE") == "1" then
	wrk.headers["Connection"] = "close"
end

local n = 0
function request()
	n = n % #bodies + 1
	return wrk.format(nil, nil, nil, bodies[n])
end
