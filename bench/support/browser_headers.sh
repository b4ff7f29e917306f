# Sourced by the load scripts: the headers every request that stands for a browser's carries,
# as options for wrk and curl. `browser_headers_plain` is the same without Accept-Encoding,
# for a reference that asks for the bytes as they are.
browser_user_agent="Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36"
browser_headers_plain=(-H "Accept-Language: en-US,en;q=0.9" -H "User-Agent: $browser_user_agent")
browser_headers=(-H "Accept-Encoding: gzip, deflate, br" "${browser_headers_plain[@]}")
