-- wrk script for bench/http: GETs the URL's path; CLOSE=1 asks for a new
-- connection per request; HEADER_BYTES adds a header of that many bytes.
if os.getenv("CLOSE") == "1" then
	wrk.headers["Connection"] = "close"
end
local extra = tonumber(os.getenv("HEADER_BYTES") or "0")
if extra > 0 then
	wrk.headers["X-Padding"] = string.rep("p", extra)
end
