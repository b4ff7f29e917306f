-- wrk: the parent post search of step 2 as the browser posts it, signed in (the "__session"
-- cookie in WRK_COOKIE).
wrk.method = "POST"
wrk.body = "title_fragment=Ch"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = os.getenv("WRK_COOKIE")
