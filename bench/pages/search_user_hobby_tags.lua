-- wrk: the tag search of step 2 as the browser posts it, with the "aos" cookie of a stored Chess
-- session (WRK_COOKIE).
wrk.method = "POST"
wrk.body = "name_fragment=Ch&language_code=en"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = os.getenv("WRK_COOKIE")
