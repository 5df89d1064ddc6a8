-- wrk script: POSTs the bytes of DUMP_FILE to POST_PATH on every request;
-- CLOSE=1 asks for a new connection per request.
local file = assert(io.open(os.getenv("DUMP_FILE"), "rb"))
local body = file:read("*a")
file:close()
wrk.method = "POST"
wrk.path = os.getenv("POST_PATH") or "/post"
wrk.body = body
wrk.headers["Content-Type"] = "application/octet-stream"
if os.getenv("CLOSE") == "1" then
	wrk.headers["Connection"] = "close"
end
