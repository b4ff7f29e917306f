-- wrk: the post page's hobby search in Russian for one letter, "К" (two bytes, so past the
-- two-byte minimum), which two fifths of the grown catalogue's Russian names begin with.
wrk.method = "POST"
wrk.body = "lang=ru&query=%D0%9A"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
