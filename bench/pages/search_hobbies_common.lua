-- wrk: the hobby search server function for "Am", which a fifth of the grown catalogue's English
-- names begin with.
wrk.method = "POST"
wrk.body = "lang=en&query=Am"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
